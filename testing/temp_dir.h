// A temporary directory for one test, removed with everything in it when the
// object goes out of scope. It is made (mode 0700) below $TMPDIR when set;
// otherwise, for root, below /var/lib/vlmtest (made when missing, root's,
// 0755), so that no other user could have changed a directory above it (the
// path rule follows no link below /tmp, which others may write); else below
// /tmp.
#pragma once

#include <string>

namespace testing_kit {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// Reads a whole file; returns false when it cannot be opened.
bool ReadWholeFile(const std::string& path, std::string* out);
bool WriteWholeFile(const std::string& path, const std::string& data);

// While it lives, the process's descriptor 2 is `path` opened for reading
// and appending, as an agent's standard error on a log file would be; the
// old descriptor 2 is put back when it goes. ok() is false when `path`
// cannot be opened (descriptor 2 is then left as it was).
class StderrOnFile {
 public:
  explicit StderrOnFile(const std::string& path);
  ~StderrOnFile();
  StderrOnFile(const StderrOnFile&) = delete;
  StderrOnFile& operator=(const StderrOnFile&) = delete;

  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

// The calling process's controlling terminal, field 7 of /proc/self/stat:
// the terminal's device number, 0 for none, -1 when it cannot be read.
long long ControllingTerminal();

// A field of /proc/<pid>/status counted in KiB ("VmRSS", "VmHWM"; pid 0:
// the calling process), or -1 when it cannot be read.
long long ProcStatusKib(int pid, const std::string& field);

// True in a build whose resident memory is the code's own: optimised and
// without the sanitizers (whose quarantine of freed blocks and shadow
// memory show as resident memory). Memory bounds are checked only there.
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
constexpr bool kResidentMemoryIsMeaningful = false;
#else
constexpr bool kResidentMemoryIsMeaningful = true;
#endif

}  // namespace testing_kit
