// The metadata walks' baseline: the tree below a directory walked in
// process by the C library's nftw, every entry lstat'ed once (FTW_PHYS) and
// the fields a metadata walk reads (mode, owner, group, size, mtime) read.
// Returns the entries walked, the directory itself counted, or -1 when the
// walk fails (an entry that cannot be stat'ed ends it).
#pragma once

#include <ftw.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace vlm_bench {

// Where the walk leaves the sum of the fields it read, so that they are read.
inline volatile uint64_t nftw_stat_sum;

inline int64_t NftwWalk(const std::string& root) {
  static thread_local int64_t entries;
  static thread_local uint64_t sum;
  entries = 0;
  sum = 0;
  auto visit = [](const char*, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_NS) return 1;
    ++entries;
    sum += static_cast<uint64_t>(st->st_mode) + st->st_uid + st->st_gid +
           static_cast<uint64_t>(st->st_size) + static_cast<uint64_t>(st->st_mtime);
    return 0;
  };
  if (::nftw(root.c_str(), visit, 64, FTW_PHYS) != 0) return -1;
  nftw_stat_sum = sum;
  return entries;
}

}  // namespace vlm_bench
