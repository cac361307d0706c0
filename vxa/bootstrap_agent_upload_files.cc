/*
 * Small file helpers over the file system of Dependencies that report failure as a negated errno.
 * Descriptor owns one open file at a time, and the helpers that create or rename a mark sync its
 * directory afterwards so that the name survives a crash.
 */
#include "vxa/bootstrap_agent_upload_files.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <cerrno>

#include "utils/filesystem.h"
#include "vxa/dependencies.h"

namespace vxa {
namespace upload_files {

// Accepts either sign, so negated results can be passed as they are.
std::string ErrnoText(int e) { return std::string(strerror(e < 0 ? -e : e)); }

std::string Beside(const std::string& path, const char* suffix) {
  const size_t slash = path.rfind('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  // "/opt/pkg.bin" with ".partial" gives "/opt/.pkg.bin.partial"; staying in the same directory
  // lets a plain rename move it into place.
  return path.substr(0, name) + "." + path.substr(name) + suffix;
}

int Descriptor::Open(const std::string& path, int flags, unsigned mode) {
  Reset();
  return Dependencies::Get()->fs->Open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode, &fd_);
}

int Descriptor::Reset() {
  if (fd_ < 0) return 0;
  const int r = Dependencies::Get()->fs->Close(fd_);
  // Cleared even when Close failed, so the number, perhaps reused by then, is not closed twice.
  fd_ = -1;
  return r;
}

int64_t RegularFileSize(int fd) {
  struct stat st;
  const int r = Dependencies::Get()->fs->FStat(fd, &st);
  if (r != 0) return r;
  // Size and error share the result: a negative value is an error.
  return S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -EINVAL;
}

int SyncDirectory(const std::string& dir) {
  Descriptor fd;
  const int r = fd.Open(dir, O_RDONLY | O_DIRECTORY);
  if (r != 0) return r;
  return Dependencies::Get()->fs->Sync(fd.get(), dir);
}

int RemoveIfPresent(const std::string& path) {
  const int r = Dependencies::Get()->fs->Unlink(path);
  return r == -ENOENT ? 0 : r;
}

bool Exists(const std::string& path) {
  struct stat st;
  // LStat makes a dangling link count as present; any failure reads as absent.
  return Dependencies::Get()->fs->LStat(path, &st) == 0;
}

int WriteMark(const std::string& mark) {
  Descriptor fd;
  // Without O_EXCL or O_TRUNC an existing mark is simply kept.
  int r = fd.Open(mark, O_WRONLY | O_CREAT | O_NONBLOCK, 0600);
  if (r == 0) r = fd.Reset();
  if (r == 0) r = SyncDirectory(utils::filesystem::GetDirName(mark));
  return r;
}

int RenameMark(const std::string& from, const std::string& to) {
  int r = Dependencies::Get()->fs->Rename(from, to);
  if (r == 0) r = SyncDirectory(utils::filesystem::GetDirName(to));
  return r;
}

int RootOnlyParent(const std::string& path,
                   const std::shared_ptr<::filesystem::PosixInterface>& posix,
                   utils::WalkedParent* parent, std::string* why) {
  int r = parent->Resolve(path, posix);
  const utils::NameWriters* writers = nullptr;
  if (r == 0) r = parent->Writers(&writers);
  if (r != 0) {
    *why = ErrnoText(r);
    return r;
  }
  // On success *parent stays resolved for the caller and *why is untouched.
  if (writers->RootAlone()) return 0;
  *why = writers->Why();
  return -EPERM;
}

}  // namespace upload_files
}  // namespace vxa
