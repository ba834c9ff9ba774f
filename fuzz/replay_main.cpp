// The driver that lets a fuzz target run without libFuzzer, for compilers that have none (the test build).
// It runs every file of the given corpus folders through the target, then, until the time is up, inputs made
// from them by small random edits. There is no coverage feedback: this is a short smoke run for CI, while
// scripts/fuzz runs the same targets under libFuzzer for minutes.
//
//   rtp_fuzz -max_total_time=5 -seed=1 -artifact_prefix=out/rtp_fuzz- corpus/rtp_fuzz
//
// The edits come from a seeded generator, so a run repeats with the same seed; an input that makes a
// sanitizer report is written to the artifact prefix followed by "crash" before the process ends.

#include <sanitizer/common_interface_defs.h>
// Only a sanitizer's runtime defines it: in an uninstrumented tree (the benchmarks') the reference stays null.
#pragma weak __sanitizer_set_death_callback

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes* current = nullptr;
std::string artifactPrefix;

void writeCurrent() {
  if (current == nullptr) return;
  const std::string path = artifactPrefix + "crash";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(current->data(), 1, current->size(), f);
    std::fclose(f);
    std::fprintf(stderr, "replay: input written to %s\n", path.c_str());
  }
}

void run(const Bytes& input) {
  current = &input;
  LLVMFuzzerTestOneInput(input.data(), input.size());
  current = nullptr;
}

Bytes mutate(const std::vector<Bytes>& corpus, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  Bytes out = corpus.empty() ? Bytes{} : corpus[pick(corpus.size())];
  const int edits = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < edits; ++i) {
    switch (pick(7)) {
      case 0:  // flip one bit
        if (!out.empty()) out[pick(out.size())] ^= static_cast<uint8_t>(1u << pick(8));
        break;
      case 1:  // set one byte, often to a boundary value
        if (!out.empty()) {
          static constexpr uint8_t kEdges[] = {0x00, 0x01, 0x7f, 0x80, 0xff};
          out[pick(out.size())] = pick(2) ? kEdges[pick(std::size(kEdges))] : static_cast<uint8_t>(rng());
        }
        break;
      case 2:  // insert a byte
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(pick(out.size() + 1)), static_cast<uint8_t>(rng()));
        break;
      case 3:  // erase a run
        if (!out.empty()) {
          const size_t at = pick(out.size());
          const size_t n = 1 + pick(std::min<size_t>(16, out.size() - at));
          out.erase(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      case 4:  // cut the end off
        out.resize(pick(out.size() + 1));
        break;
      case 5:  // repeat a run
        if (!out.empty() && out.size() < (1u << 16)) {
          const size_t at = pick(out.size());
          const size_t n = 1 + pick(std::min<size_t>(64, out.size() - at));
          Bytes run(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(pick(out.size() + 1)), run.begin(), run.end());
        }
        break;
      default:  // splice with another entry
        if (!corpus.empty()) {
          const Bytes& other = corpus[pick(corpus.size())];
          const size_t keep = pick(out.size() + 1);
          const size_t from = pick(other.size() + 1);
          out.resize(keep);
          out.insert(out.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        }
        break;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  double seconds = 5;
  uint64_t seed = 1;
  std::vector<std::filesystem::path> dirs;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("-max_total_time=")) {
      seconds = std::stod(std::string(arg.substr(16)));
    } else if (arg.starts_with("-seed=")) {
      seed = std::stoull(std::string(arg.substr(6)));
    } else if (arg.starts_with("-artifact_prefix=")) {
      artifactPrefix = std::string(arg.substr(17));
    } else if (!arg.starts_with("-")) {
      dirs.emplace_back(arg);
    }
  }
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(writeCurrent);

  std::vector<Bytes> corpus;
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  std::sort(corpus.begin(), corpus.end());  // the same order whatever the folder listing says
  for (const auto& input : corpus) run(input);

  std::mt19937_64 rng(seed);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = corpus.size();
  while (std::chrono::steady_clock::now() < until) {
    run(mutate(corpus, rng));
    ++runs;
  }
  std::fprintf(stderr, "replay: %zu corpus inputs, %llu runs, seed %llu\n", corpus.size(),
               static_cast<unsigned long long>(runs), static_cast<unsigned long long>(seed));
  return 0;
}
