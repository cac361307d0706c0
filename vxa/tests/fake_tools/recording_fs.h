// Test double of the file-system interface: the host's real file system
// (FileSystemImpl over the default POSIX layer) that records the calls the
// helpers make, as "<Op> <path>", and returns a scripted result for an
// operation instead of calling through. Single-threaded use only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "filesystem/posix_interface.h"
#include "utils/filesystem_impl.h"

namespace vxa_test {

// Passes file-system calls on to the real implementation while logging them, so a test can check
// which operations ran and in what order. Except for Write, each override hands Run its name, a
// path and a lambda for the base call; Run logs the call, then returns the scripted failure if
// there is one or invokes the lambda. Ownership, attribute and time arguments are stored before
// Run decides, so they are kept for scripted failures too. Methods not overridden here reach the
// base unrecorded.
class RecordingFs : public utils::filesystem::FileSystemImpl {
 public:
  RecordingFs() : FileSystemImpl(::filesystem::default_posix) {}

  // Makes every later call of op return result (a negative errno) without
  // touching the disk; errno is set to match.
  void Fail(const std::string& op, int result) { failures_[op] = result; }

  // Refers to the live log: later calls extend it and Clear empties it, so copy it to compare two
  // moments.
  const std::vector<std::string>& calls() const { return calls_; }
  // The operation names only, in call order.
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    // Cuts at the first space, which ends the operation name, so spaces in the path do no harm:
    // "Rename /a b" gives "Rename".
    for (const auto& c : calls_) out.push_back(c.substr(0, c.find(' ')));
    return out;
  }
  // Compares whole names, so a logged LChown does not count as Chown.
  bool Called(const std::string& op) const {
    for (const auto& o : ops()) {
      if (o == op) return true;
    }
    return false;
  }
  // Empties the call log only; scripted failures and the recorded chowns, xattrs_set and utimes
  // stay.
  void Clear() { calls_.clear(); }

  struct Chown {
    unsigned uid;
    unsigned gid;
  };
  // Filled by both Chown and LChown; only the call log tells which one was used and on which path.
  std::vector<Chown> chowns;
  // Name and value pairs from both SetXAttr and LSetXAttr, without the path.
  std::vector<std::pair<std::string, std::string>> xattrs_set;
  std::vector<struct utimbuf> utimes;

  int Stat(const std::string& p, struct stat* b) const override {
    return Run("Stat", p, [&] { return FileSystemImpl::Stat(p, b); });
  }
  int LStat(const std::string& p, struct stat* b) const override {
    return Run("LStat", p, [&] { return FileSystemImpl::LStat(p, b); });
  }
  int GetDiskStats(const std::string& p, struct statvfs* b) const override {
    return Run("GetDiskStats", p, [&] { return FileSystemImpl::GetDiskStats(p, b); });
  }
  int Utime(const std::string& p, const struct utimbuf& t) const override {
    // The interface method is const and this vector is not mutable, hence the cast; the object
    // itself must not be declared const.
    const_cast<RecordingFs*>(this)->utimes.push_back(t);
    return Run("Utime", p, [&] { return FileSystemImpl::Utime(p, t); });
  }
  int Utimensat(const std::string& p, const struct timespec t[2]) const override {
    return Run("Utimensat", p, [&] { return FileSystemImpl::Utimensat(p, t); });
  }
  int LChown(const std::string& p, unsigned u, unsigned g) const override {
    const_cast<RecordingFs*>(this)->chowns.push_back({u, g});
    return Run("LChown", p, [&] { return FileSystemImpl::LChown(p, u, g); });
  }
  int Chown(const std::string& p, unsigned u, unsigned g) const override {
    const_cast<RecordingFs*>(this)->chowns.push_back({u, g});
    return Run("Chown", p, [&] { return FileSystemImpl::Chown(p, u, g); });
  }
  int SetXAttr(const std::string& p, const std::string& n, const std::string& v) const override {
    const_cast<RecordingFs*>(this)->xattrs_set.emplace_back(n, v);
    return Run("SetXAttr", p, [&] { return FileSystemImpl::SetXAttr(p, n, v); });
  }
  int Chmod(const std::string& p, unsigned m) const override {
    return Run("Chmod", p, [&] { return FileSystemImpl::Chmod(p, m); });
  }
  int LSetXAttr(const std::string& p, const std::string& n,
                const std::string& v) const override {
    const_cast<RecordingFs*>(this)->xattrs_set.emplace_back(n, v);
    return Run("LSetXAttr", p, [&] { return FileSystemImpl::LSetXAttr(p, n, v); });
  }
  int Open(const std::string& p, int f, unsigned m, int* fd) override {
    return Run("Open", p, [&] { return FileSystemImpl::Open(p, f, m, fd); });
  }
  int64_t Write(int fd, const void* d, uint64_t n) const override {
    // Does not go through Run, whose int result would narrow the 64-bit byte count. There is no
    // path to log, so the entry is a fixed text.
    calls_.push_back("Write fd");
    auto it = failures_.find("Write");
    if (it != failures_.end()) {
      errno = -it->second;
      return it->second;
    }
    return FileSystemImpl::Write(fd, d, n);
  }
  int Rename(const std::string& a, const std::string& b) const override {
    // Only the source path is logged; the destination is not.
    return Run("Rename", a, [&] { return FileSystemImpl::Rename(a, b); });
  }
  int Mkdir(const std::string& p, unsigned m) override {
    return Run("Mkdir", p, [&] { return FileSystemImpl::Mkdir(p, m); });
  }
  int CreateDirectory(const std::string& p) const override {
    return Run("CreateDirectory", p, [&] { return FileSystemImpl::CreateDirectory(p); });
  }
  int DeleteFile(const std::string& p) const override {
    return Run("DeleteFile", p, [&] { return FileSystemImpl::DeleteFile(p); });
  }
  int SymLink(const std::string& t, const std::string& l) const override {
    // Logs the path of the new link, not its target.
    return Run("SymLink", l, [&] { return FileSystemImpl::SymLink(t, l); });
  }
  int DeleteDirectory(const std::string& p) const override {
    return Run("DeleteDirectory", p, [&] { return FileSystemImpl::DeleteDirectory(p); });
  }
  int RemoveAll(const std::string& p) const override {
    return Run("RemoveAll", p, [&] { return FileSystemImpl::RemoveAll(p); });
  }
  int ReadFileIntoString(const std::string& p, std::string* c) const override {
    return Run("ReadFileIntoString", p, [&] { return FileSystemImpl::ReadFileIntoString(p, c); });
  }

 private:
  template <typename Call>
  int Run(const char* op, const std::string& path, Call&& call) const {
    // Logged before the failure lookup, so a scripted failure still counts as a call.
    calls_.push_back(std::string(op) + " " + path);
    auto it = failures_.find(op);
    if (it != failures_.end()) {
      // The script holds a negative errno: Fail("Chmod", -EACCES) sets errno to EACCES and returns
      // -EACCES.
      errno = -it->second;
      return it->second;
    }
    return call();
  }

  mutable std::vector<std::string> calls_;
  // One result per operation name; a second Fail for the same name replaces the first, and a name
  // no override uses has no effect.
  std::map<std::string, int> failures_;
};

}  // namespace vxa_test
