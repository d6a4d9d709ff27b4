/*
 * Names a send error in lowercase; anything but `Full` reads "gone".
 */
#include "tarvel_async/actor.h"

namespace tarvel_api {

const char* to_string(SendError error) { return error == SendError::Full ? "full" : "gone"; }

}  // namespace tarvel_api
