// The source of a copy: opened once and checked on its descriptor.
#include "vxa/saphana/file_copy_util.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "utils/log.h"

namespace saphana {

CopySource::CopySource(std::shared_ptr<utils::filesystem::FileSystemInterface> fs,
                       std::string path, int fd)
    : fs_(std::move(fs)), path_(std::move(path)), fd_(fd) {}

CopySource::~CopySource() { fs_->Close(fd_); }

utils::Status CopySource::Open(std::shared_ptr<utils::filesystem::FileSystemInterface> fs,
                               const std::string& path, const std::vector<uid_t>& owners,
                               std::unique_ptr<CopySource>* source) {
  int fd = -1;
  const int rc = fs->Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, &fd);
  if (rc != 0) {
    std::string message = "Failed to open copy source " + path;
    if (rc == -ELOOP) message += ": it is a symbolic link";
    CLOG(ERROR) << message << ". Error: " << std::strerror(-rc);
    return utils::Status::FromErrnoExcepshun(rc, message);
  }
  struct stat st;
  const int s = fs->FStat(fd, &st);
  if (s != 0) {
    fs->Close(fd);
    const std::string message = "Failed to fstat copy source " + path;
    CLOG(ERROR) << message << ". Error: " << std::strerror(-s);
    return utils::Status::FromErrnoExcepshun(s, message);
  }
  std::string broken;
  if (!S_ISREG(st.st_mode)) {
    broken = "it is not a regular file";
  } else if (std::find(owners.begin(), owners.end(), st.st_uid) == owners.end()) {
    broken = "its owner (uid " + std::to_string(st.st_uid) + ") may not provide it";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    broken = "it is writable by group or others";
  }
  if (!broken.empty()) {
    fs->Close(fd);
    const std::string message = "Refusing to copy " + path + ": " + broken;
    CLOG(ERROR) << message;
    return utils::Status::FromErrnoExcepshun(-EPERM, message);
  }
  source->reset(new CopySource(std::move(fs), path, fd));
  return utils::Status::OK();
}

}  // namespace saphana
