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
// Descriptors 0, 1 and 2 are untouched. Call it first thing after fork,
// before anything that may write, wait or block (a copy of another start's
// report pipe must not stay open meanwhile): keep the descriptors the
// child's streams come from too, set the streams up (dup2) afterwards, then
// close those sources with CloseDescriptorsFrom3.
//
// The file depends on nothing but libc, so programs that link none of the
// suite's libraries (hana_backint_legacy) compile it in.
#pragma once

#include <cstddef>

namespace utils {

void PrepareChildForExec(const int* keep, size_t keep_count) noexcept;

inline void PrepareChildForExec() noexcept { PrepareChildForExec(nullptr, 0); }

// Only the descriptor part of the set-up: closes every descriptor from 3
// up but those in keep (at most 16).
void CloseDescriptorsFrom3(const int* keep, size_t keep_count) noexcept;

}  // namespace utils
