#include "utils/stop_signal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "utils/log.h"

namespace utils {

const char kStopSignalMessage[] = "Received SIGTERM";

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

void* WaitForStop(void*) {
  const sigset_t set = StopSet();
  siginfo_t info;
  std::memset(&info, 0, sizeof(info));
  while (::sigwaitinfo(&set, &info) != SIGTERM) {
  }
  std::string from;
  if (info.si_code == SI_USER || info.si_code == SI_QUEUE) {
    from = " from pid " + std::to_string(info.si_pid);
  }
  CLOG(ERROR) << kStopSignalMessage << from << "; exiting";
  google::FlushLogFiles(google::GLOG_INFO);
  ::_exit(0);
}

}  // namespace

int BlockStopSignal() {
  const sigset_t set = StopSet();
  const int r = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (r != 0) {
    CLOG(ERROR) << "Cannot block SIGTERM: " << std::strerror(r);
    return -1;
  }
  return 0;
}

int StartStopSignalWaiter() {
  pthread_t thread;
  const int r = ::pthread_create(&thread, nullptr, &WaitForStop, nullptr);
  if (r != 0) {
    CLOG(ERROR) << "Cannot start the SIGTERM waiter: " << std::strerror(r);
    return -1;
  }
  ::pthread_detach(thread);
  return 0;
}

}  // namespace utils
