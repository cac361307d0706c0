// The source of a copy: opened once and checked on its descriptor.
#include "vxa/saphana/file_copy_util.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "utils/log.h"
#include "utils/untrusted_open.h"

namespace saphana {

CopySource::CopySource(std::shared_ptr<utils::filesystem::FileSystemInterface> fs,
                       std::string path, int fd)
    : fs_(std::move(fs)), path_(std::move(path)), fd_(fd) {}

CopySource::~CopySource() { fs_->Close(fd_); }

utils::Status CopySource::Open(std::shared_ptr<utils::filesystem::FileSystemInterface> fs,
                               const std::string& path, const std::vector<uid_t>& owners,
                               std::unique_ptr<CopySource>* source) {
  // Only a regular file at the path, of an allowed owner and not writable
  // by group or others, is opened: a FIFO or a device there is refused
  // without being opened, a link at its last component too.
  utils::UntrustedOpenRule rule;
  rule.accept = [&owners](const struct stat& st, std::string* why) {
    if (std::find(owners.begin(), owners.end(), st.st_uid) == owners.end()) {
      *why = "its owner (uid " + std::to_string(st.st_uid) + ") may not provide it";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      *why = "it is writable by group or others";
    } else {
      return 0;
    }
    return -EPERM;
  };
  utils::UntrustedFile file;
  const int rc = utils::OpenUntrustedFile(path, rule, &file);
  if (file.step == utils::UntrustedOpenStep::kNotRegular ||
      file.step == utils::UntrustedOpenStep::kRefused) {
    const std::string broken = file.step == utils::UntrustedOpenStep::kNotRegular
                                   ? "it is not a regular file"
                                   : file.reason;
    const std::string message = "Refusing to copy " + path + ": " + broken;
    CLOG(ERROR) << message;
    return utils::Status::FromErrnoExcepshun(-EPERM, message);
  }
  if (rc != 0) {
    std::string message = "Failed to open copy source " + path;
    if (rc == -ELOOP) message += ": it is a symbolic link";
    CLOG(ERROR) << message << ". Error: " << std::strerror(-rc);
    return utils::Status::FromErrnoExcepshun(rc, message);
  }
  source->reset(new CopySource(std::move(fs), path, file.fd.release()));
  return utils::Status::OK();
}

}  // namespace saphana
