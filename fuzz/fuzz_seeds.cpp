// fuzz_seeds DIR: writes every sample message, encoded, to DIR/<name>.bin.
#include <cstdio>
#include <fstream>
#include <string>

#include "proto/samples.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  for (const auto& sample : quorl::protosamples::samples()) {
    const std::string path = dir + "/" + sample.name + ".bin";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << sample.message->SerializeAsString();
    if (!out) {
      std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
