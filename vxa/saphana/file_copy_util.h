// saphana::FileCopyUtil: copies one file to another path, at most once per
// process and pair, and only when the contents differ.
//
// The source is a saphana::CopySource: the file opened once, without
// following a link at its last component, and only when it is a regular
// file, owned by one of the owners the caller allows, not writable by group
// or others. Every read of a copy or comparison goes
// through that descriptor, so a file swapped in at the source's path after
// the check is never read. The destination is named by path.
//
// CopyFileIdempotently calls CopyFileIfDifferent, which calls CopyFile, each
// through the virtual table, so an override of a later operation serves the
// earlier ones too. Every operation returns a utils::Status.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "utils/filesystem_interface.h"
#include "utils/status.h"

namespace saphana {

class CopySource {
 public:
  // Opens path read-only through utils::OpenUntrustedFile (a link at the
  // last component refused, and nothing but a regular file of an allowed
  // owner, not writable by group or others, ever opened); fs closes and
  // reads the descriptor afterwards. OK with *source, or an errno status:
  // the open's failure ("Failed to open copy source <path>", -ELOOP for a
  // link), or -EPERM "Refusing to copy <path>: ..." naming the rule it
  // breaks. Each failure is logged at ERROR.
  static utils::Status Open(std::shared_ptr<utils::filesystem::FileSystemInterface> fs,
                            const std::string& path, const std::vector<uid_t>& owners,
                            std::unique_ptr<CopySource>* source);

  ~CopySource();
  CopySource(const CopySource&) = delete;
  CopySource& operator=(const CopySource&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  CopySource(std::shared_ptr<utils::filesystem::FileSystemInterface> fs, std::string path,
             int fd);

  std::shared_ptr<utils::filesystem::FileSystemInterface> fs_;
  std::string path_;
  int fd_;
};

class FileCopyUtil {
 public:
  virtual ~FileCopyUtil() = default;
  // Copies at most once per (source path, destination) pair for the
  // object's life.
  virtual utils::Status CopyFileIdempotently(const CopySource& source,
                                             const std::string& destination) = 0;
  // Copies when the two files differ (a missing destination differs).
  virtual utils::Status CopyFileIfDifferent(const CopySource& source,
                                            const std::string& destination) = 0;
  // Copies unconditionally.
  virtual utils::Status CopyFile(const CopySource& source, const std::string& destination) = 0;
};

}  // namespace saphana
