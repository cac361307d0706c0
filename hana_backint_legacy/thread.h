// utils::Thread: one thread of execution that starts at construction.
//
// The thread runs the function once and ends. Join waits for it; Joinable is
// true while the object holds a thread that has not been joined. Destroying a
// Thread that still holds an unjoined thread ends the process (the standard
// thread rule): owners join before they destroy.
#pragma once

#include <functional>
#include <thread>

namespace utils {

class Thread {
 public:
  explicit Thread(std::function<void()> function);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void Join();
  bool Joinable() const;

 private:
  std::thread thread_;
};

}  // namespace utils
