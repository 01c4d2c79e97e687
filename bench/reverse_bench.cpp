// The byte reversal of one 4096-byte payload. At memory speed it is a few
// hundred nanoseconds, which shows that the compiler has vectorised it.

#include <benchmark/benchmark.h>

#include "frame_writer.h"

namespace {

void reverse_one_payload(benchmark::State& state) {
  frame_payload in;
  frame_payload out;
  for (int w = 0; w < PAYLOAD_WORDS; ++w) {
    in.words[w] = 0x01020304U * static_cast<std::uint32_t>(w + 1);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(in);
    reverse_payload(in, out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * PAYLOAD_BYTES);
}
BENCHMARK(reverse_one_payload);

}  // namespace

BENCHMARK_MAIN();
