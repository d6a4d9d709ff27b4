#include "tarvel_crypto/init.h"

#include <sodium.h>

#include "tarvel_base/panic.h"

namespace tarvel_crypto {

void init() {
  // 0: initialised now, 1: already initialised; -1: failure.
  if (sodium_init() < 0) {
    tarvel::panic("Cryptographic library initialization failed.");
  }
}

}  // namespace tarvel_crypto
