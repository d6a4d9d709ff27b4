// The main of every benchmark program: the crypto library first (without it
// libsodium keeps its slower reference code), then Google Benchmark.

#include <benchmark/benchmark.h>

#include "tarvel_crypto/init.h"

int main(int argc, char** argv) {
  tarvel_crypto::init();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
