#include "utils/process_math.h"

#include <cstring>
#include <vector>

namespace utils {
namespace misc {

std::string RealPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  std::vector<std::string> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.empty()) return path;
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out;
  for (const std::string& part : kept) out += "/" + part;
  return out.empty() ? "/" : out;
}

namespace {

inline uint64_t LoadWord(const unsigned char* p) {
  uint64_t w;
  memcpy(&w, p, sizeof(w));
  return w;
}

// Two words, which the compiler keeps in one vector register.
typedef uint64_t Vector __attribute__((vector_size(16)));

inline Vector LoadVector(const unsigned char* p) {
  Vector v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// Zero bytes at the end (highest address) of a non-zero word read from
// memory.
inline size_t TrailingZeroBytesOfWord(uint64_t w) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return static_cast<size_t>(__builtin_clzll(w)) / 8;
#else
  return static_cast<size_t>(__builtin_ctzll(w)) / 8;
#endif
}

}  // namespace

size_t NumTrailingZeroBytes(const void* buffer, size_t length) {
  if (length == 0) return 0;
  const unsigned char* base = static_cast<const unsigned char*>(buffer);
  // The bytes after the last whole word, one at a time from the end.
  size_t words = length / 8;
  size_t i = length;
  while (i > words * 8) {
    if (base[i - 1] != 0) return length - i;
    --i;
  }
  // Whole words from the end, sixteen at a time while they are all zero: 128
  // bytes as eight 16-byte vectors ORed as a tree, so that a long zero tail
  // is read at the speed of the cache. Then four at a time.
  size_t w = words;
  while (w >= 16) {
    const unsigned char* p = base + (w - 16) * 8;
    const Vector any = ((LoadVector(p) | LoadVector(p + 16)) |
                        (LoadVector(p + 32) | LoadVector(p + 48))) |
                       ((LoadVector(p + 64) | LoadVector(p + 80)) |
                        (LoadVector(p + 96) | LoadVector(p + 112)));
    if ((any[0] | any[1]) != 0) break;
    w -= 16;
  }
  while (w >= 4) {
    const unsigned char* p = base + (w - 4) * 8;
    if ((LoadWord(p) | LoadWord(p + 8) | LoadWord(p + 16) | LoadWord(p + 24)) != 0) break;
    w -= 4;
  }
  while (w > 0) {
    uint64_t word = LoadWord(base + (w - 1) * 8);
    if (word != 0) return length - w * 8 + TrailingZeroBytesOfWord(word);
    --w;
  }
  return length;
}

}  // namespace misc
}  // namespace utils
