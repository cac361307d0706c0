#include "hana_backint_legacy/thread.h"

#include <utility>

namespace utils {

Thread::Thread(std::function<void()> function) : thread_(std::move(function)) {}

void Thread::Join() {
  if (thread_.joinable()) thread_.join();
}

bool Thread::Joinable() const { return thread_.joinable(); }

}  // namespace utils
