// Small builders and checks shared by the fileset handler's write and restore
// tests: plain extents, metadata records, file contents, log lines, share parameters and share
// hooks that lose their host.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "agent_file_types.h"
#include "testing/temp_dir.h"
#include "utils/status.h"
#include "utils/tests/log_capture.h"

namespace fileset_test {

// An uncompressed extent of data at offset.
inline utils::FileExtent Plain(int64_t offset, const std::string& data) {
  utils::FileExtent e;
  e.offset = offset;
  e.data = data;
  e.compression_type = utils::SDCompType::NO_COMPRESSION;
  e.__set_uncompressed_length(static_cast<int64_t>(data.size()));
  return e;
}

// The whole content of path ("" when it cannot be read).
inline std::string Content(const std::string& path) {
  std::string s;
  testing_kit::ReadWholeFile(path, &s);
  return s;
}

inline bool HasLine(const testing_kit::LogCapture& logs, google::LogSeverity severity,
                    const std::string& text) {
  for (const std::string& m : logs.Messages(severity))
    if (m.find(text) != std::string::npos) return true;
  return false;
}

// A metadata record: mode, owner and times.
inline utils::Stat StatOf(uint32_t mode, int64_t mtime, int uid = static_cast<int>(::geteuid()),
                          int gid = static_cast<int>(::getegid())) {
  utils::Stat s;
  s.mode = static_cast<int32_t>(mode);
  s.mtime = mtime;
  s.__set_atime(mtime);
  s.__set_acl(utils::Acl());
  s.acl.__set_linux(utils::LinuxAcl());
  s.acl.linux.mode = static_cast<int32_t>(mode);
  s.acl.linux.uid = uid;
  s.acl.linux.gid = gid;
  return s;
}

// Share parameters carrying a password that must never reach a log.
inline vxa::SmbParams Share() {
  vxa::SmbParams p;
  p.credentials.username = "svc";
  p.credentials.password = "s3cret-pw";
  return p;
}

// What the share hooks of a test handler answer: OK, then a lost share host
// (-EHOSTUNREACH) on the second call; calls counts them.
class LosesShareHostOnSecondCall {
 public:
  int calls = 0;

 protected:
  utils::Status Next() {
    return ++calls == 2 ? utils::Status::FromErrnoExcepshun(-EHOSTUNREACH, "share host gone")
                        : utils::Status::OK();
  }
};

}  // namespace fileset_test
