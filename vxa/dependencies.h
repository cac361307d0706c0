// vxa::Dependencies: the process-wide holder of what the agent's handlers,
// user scripts, debug dumps and upgrade routines share. Get() makes it on the
// first call (thread-safe) and returns the same object, never null, for the
// life of the process; it is never destroyed. Its file system `fs` is the
// default POSIX one (utils::filesystem::FileSystemInterface::GetDefault()),
// made once per process.
#pragma once

#include <memory>

#include "utils/filesystem_interface.h"

namespace vxa {

struct Dependencies {
  std::shared_ptr<utils::filesystem::FileSystemInterface> fs;

  static Dependencies* Get();
};

}  // namespace vxa
