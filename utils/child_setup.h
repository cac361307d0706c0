// The one set-up every runner of the suite gives a forked child before exec.
//
// Contract: call only in the child, between fork() and exec*(). Every call
// made is async-signal-safe (no allocation, no locks, no logging), so the
// set-up is safe after fork() in a multi-threaded parent. It
//  - resets every catchable signal's disposition to SIG_DFL (SIGPIPE, which
//    the agents ignore, included) and empties the signal mask;
//  - closes every descriptor from 3 up, except the ones named in keep (a
//    runner's exec-failure pipe, say; at most 16, later ones are closed),
//    which are left as they are.
// Descriptors 0, 1 and 2 are untouched: set them up (dup2) before calling.
//
// The file depends on nothing but libc, so programs that link none of the
// suite's libraries (hana_backint_legacy) compile it in.
#pragma once

#include <cstddef>

namespace utils {

void PrepareChildForExec(const int* keep, size_t keep_count) noexcept;

inline void PrepareChildForExec() noexcept { PrepareChildForExec(nullptr, 0); }

}  // namespace utils
