// Helpers of the query channel tests: a helper-side mapping of a segment
// (what ora_helper opens), the existence of a segment name, and a way to make
// an offset pointer inside a shared object point elsewhere, as a hostile
// helper could.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace oracle {
namespace testing_util {

inline bool SegmentExists(const std::string& segment) {
  const int fd = shm_open(("/" + segment).c_str(), O_RDONLY, 0);
  if (fd < 0) return errno != ENOENT;
  close(fd);
  return true;
}

// The name of the user this process runs as.
inline std::string CurrentUserName() {
  struct passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

// A fresh base name for one test.
inline std::string TestBaseName(const std::string& tag) {
  static int counter = 0;
  return "VlmTest" + tag + "OraMem" + std::to_string(getpid()) + "x" + std::to_string(++counter);
}

// Finds, among the pointer-sized words of the object at object, the offset
// pointer that points at target, and moves it by delta bytes. Returns false
// when there is none.
inline bool MoveOffsetPointer(void* object, size_t object_size, const void* target,
                              intptr_t delta) {
  char* base = static_cast<char*>(object);
  for (size_t at = 0; at + sizeof(intptr_t) <= object_size; at += sizeof(intptr_t)) {
    intptr_t offset;
    std::memcpy(&offset, base + at, sizeof(offset));
    if (reinterpret_cast<uintptr_t>(base + at) + static_cast<uintptr_t>(offset) ==
        reinterpret_cast<uintptr_t>(target)) {
      offset += delta;
      std::memcpy(base + at, &offset, sizeof(offset));
      return true;
    }
  }
  return false;
}

}  // namespace testing_util
}  // namespace oracle
