#pragma once
// Initialisation of the cryptographic library. Call `init` first in every
// program, test and benchmark main: until it runs, libsodium keeps its slower
// reference code. Repeated calls are harmless; any thread may call it.

namespace tarvel_crypto {

// Initialises libsodium; stops with "Cryptographic library initialization
// failed." through `tarvel::panic` when the library cannot start.
void init();

}  // namespace tarvel_crypto
