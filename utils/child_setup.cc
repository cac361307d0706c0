#include "utils/child_setup.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace utils {
namespace {

// close_range(first, last, 0), or a close() loop where the kernel lacks it.
void CloseRange(unsigned first, unsigned last) noexcept {
  if (first > last) return;
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, last, 0U) == 0) return;
#endif
  struct rlimit rl;
  unsigned limit = 65536;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
      rl.rlim_cur < limit) {
    limit = static_cast<unsigned>(rl.rlim_cur);
  }
  if (last >= limit) last = limit - 1;
  for (unsigned fd = first; fd <= last && fd >= first; ++fd) close(static_cast<int>(fd));
}

}  // namespace

void CloseDescriptorsFrom3(const int* keep, size_t keep_count) noexcept {
  // The kept descriptors, sorted ascending (insertion sort: no allocation).
  int sorted[16];
  size_t n = 0;
  for (size_t i = 0; i < keep_count && n < sizeof(sorted) / sizeof(sorted[0]); ++i) {
    if (keep[i] < 3) continue;
    int v = keep[i];
    size_t j = n++;
    while (j > 0 && sorted[j - 1] > v) {
      sorted[j] = sorted[j - 1];
      --j;
    }
    sorted[j] = v;
  }
  unsigned next = 3;
  for (size_t i = 0; i < n; ++i) {
    const unsigned fd = static_cast<unsigned>(sorted[i]);
    if (fd > next) CloseRange(next, fd - 1);
    if (fd + 1 > next) next = fd + 1;
  }
  CloseRange(next, ~0U);
}

void PrepareChildForExec(const int* keep, size_t keep_count) noexcept {
  // Descriptors first: nothing another start handed its child stays here
  // a moment longer than it must.
  CloseDescriptorsFrom3(keep, keep_count);
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    sigaction(sig, &dfl, nullptr);  // EINVAL for the few reserved ones: harmless
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace utils
