/*
 * Panics with a fixed text for a supervisor whose configuration is absent.
 */
#include "tarvel_supervisor/schema.h"

#include "tarvel_base/panic.h"

namespace tarvel_supervisor::detail {

void not_configured_stop() { tarvel::panic("Supervisor entity was not configured; unable to load configuration"); }

}  // namespace tarvel_supervisor::detail
