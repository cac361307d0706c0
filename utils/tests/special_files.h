// Test helpers for the objects that an open of a file another user can
// replace must never reach: a pseudo-terminal pair, an inotify watch that
// counts IN_OPEN events, and a call run on a thread of its own that fails
// the test, rather than hanging it, when it does not return in time.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <string>

#include "utils/unique_fd.h"

namespace special_files {

// A pseudo-terminal pair: the master kept here, the slave named by path()
// (empty when none could be made).
class Pty {
 public:
  Pty() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    char name[128] = {0};
    if (master_.get() >= 0 && ::grantpt(master_.get()) == 0 && ::unlockpt(master_.get()) == 0 &&
        ::ptsname_r(master_.get(), name, sizeof(name)) == 0) {
      path_ = name;
    }
  }
  const std::string& path() const { return path_; }
  // The slave's name inside /dev/pts ("3" for /dev/pts/3).
  std::string number() const { return path_.substr(path_.rfind('/') + 1); }

 private:
  utils::UniqueFd master_;
  std::string path_;
};

// Counts IN_OPEN events on the objects watched.
class OpenWatch {
 public:
  OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  bool Watch(const std::string& path) {
    return ::inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN | IN_DONT_FOLLOW) >= 0;
  }
  int Opens() {
    int count = 0;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof(buffer));
      if (n <= 0) return count;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if ((event->mask & IN_OPEN) != 0) ++count;
        at += sizeof(struct inotify_event) + event->len;
      }
    }
  }

 private:
  utils::UniqueFd fd_;
};

// Runs call on a thread of its own: "" when it returned within limit, else
// why not (it was still running, or it threw). Then, when release is not
// empty, the FIFO there is opened for reading and writing, which frees an
// open of it blocked for either side (the call's own, or that of a server
// thread the call gave up on), so that every thread can still be joined.
inline std::string ReturnsWithin(const std::function<void()>& call, std::chrono::seconds limit,
                                 const std::string& release = "") {
  std::future<void> done = std::async(std::launch::async, call);
  std::string failure;
  if (done.wait_for(limit) != std::future_status::ready) {
    failure = "no answer within " + std::to_string(limit.count()) + " s";
  } else {
    try {
      done.get();
    } catch (const std::exception& e) {
      failure = std::string("no answer: ") + e.what();
    }
  }
  if (!failure.empty() && !release.empty()) {
    const utils::UniqueFd both(::open(release.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (done.valid()) done.wait();
  }
  return failure;
}

}  // namespace special_files
