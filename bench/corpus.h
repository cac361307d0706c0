// The benchmarks' data: text-like bytes (words, newlines and one random byte
// in about every eight words) that LZ4 level 1 compresses about as well as
// ordinary files, the same for a given size and seed.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace vlm_bench {

inline std::string TextCorpus(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  static const char* const kWords[] = {"backup ", "extent ", "snapshot ", "cluster ", "\n",
                                       "4096 "};
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += kWords[rng() % 6];
    if (rng() % 8 == 0) out.push_back(static_cast<char>(rng()));
  }
  out.resize(size);
  return out;
}

}  // namespace vlm_bench
