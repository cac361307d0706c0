// Test library put where SAP HANA's own libstdc++ would be: when a process
// loads it, its constructor appends that process's real, effective and
// saved user ids ("<real> <effective> <saved>\n") to uids.log in the
// library's own directory. It is no ODBC driver.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

__attribute__((constructor)) void RecordUids() {
  uid_t real = 0, effective = 0, saved = 0;
  getresuid(&real, &effective, &saved);
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&RecordUids), &info) == 0 || info.dli_fname == nullptr) return;
  char path[4096];
  const char* slash = strrchr(info.dli_fname, '/');
  const int dir_length = slash != nullptr ? static_cast<int>(slash - info.dli_fname) : 1;
  snprintf(path, sizeof(path), "%.*s/uids.log", dir_length,
           slash != nullptr ? info.dli_fname : ".");
  char line[96];
  const int length = snprintf(line, sizeof(line), "%u %u %u\n", static_cast<unsigned>(real),
                              static_cast<unsigned>(effective), static_cast<unsigned>(saved));
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, line, static_cast<size_t>(length));
  close(fd);
}

}  // namespace
