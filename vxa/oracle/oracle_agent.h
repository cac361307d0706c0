// oracle::OracleAgent: the Oracle discovery and query agent of host_agent,
// owned by the shared helper and used by the Oracle handler. This build
// holds only the file system the agent works through (one of its own, not
// the process-wide one); the discovery and query code replaces it.
//
// GetSharedMemoryNameUnique names the segments of one statement: the prefix,
// "OraMem", the id (the SID) without "_", "$", "#", "+" and NUL, and a
// nanosecond time stamp that never repeats within the process. It uses no
// agent state and may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "filesystem/file_interface.h"

namespace oracle {

class OracleAgent {
 public:
  explicit OracleAgent(std::shared_ptr<::filesystem::FileSystemInterface> file_system)
      : file_system_(std::move(file_system)) {}
  OracleAgent(const OracleAgent&) = delete;
  OracleAgent& operator=(const OracleAgent&) = delete;

  static std::string GetSharedMemoryNameUnique(const std::string& prefix, const std::string& id);

  const std::shared_ptr<::filesystem::FileSystemInterface>& file_system() const {
    return file_system_;
  }

 private:
  const std::shared_ptr<::filesystem::FileSystemInterface> file_system_;
};

}  // namespace oracle
