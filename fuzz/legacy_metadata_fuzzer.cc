// The metadata file of a managed volume as hana_backint_legacy finds it:
// any bytes, loaded and looked up for the files it names, one file removed,
// then written back whole and appended to; whatever loads must be written
// back, and what was written must load again. A file that does not load is
// repaired by the next append, after which it loads and lists that entry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_files.h"
#include "hana_backint_legacy/backint_log.h"
#include "hana_backint_legacy/metadata_handler.h"

namespace {

using backint::requests::FileData;

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  return done == size;
}

void Lookups(const sap::MetadataHandler& handler) {
  handler.GetSnapshotStartTime();
  handler.GetLatestFileEntries();
  const std::vector<FileData> all = handler.GetAllFileEntries();
  for (size_t i = 0; i < all.size() && i < 16; ++i) {
    const FileData& f = all[i];
    // A file value of another form is listed as the not-found record.
    if (f.status != 0) continue;
    handler.GetFileEntries(f.file_name);
    handler.GetLatestFileEntry(f.file_name);
    if (!handler.HasFile(f.file_name, f.backup_id)) __builtin_trap();
    FileData found = sap::MetadataHandler::NotFound();
    if (!handler.GetFileEntry(f.file_name, f.backup_id, &found)) __builtin_trap();
    handler.IsFile(f.file_name, f.backup_id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!fuzz::ProcessDirectory().empty()) {
    backint::g_logger.InitInDirectory(fuzz::ProcessDirectory(), "fuzz", "");
    backint::g_logger.SetMaxLogFileSize(1 << 20);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int runs = 0;
  if (fuzz::ProcessDirectory().empty()) return 0;
  // The log keeps every line of the process in memory: start it afresh now
  // and then.
  if (++runs % 256 == 0) {
    backint::g_logger.InitInDirectory(fuzz::ProcessDirectory(), "fuzz", "");
    backint::g_logger.SetMaxLogFileSize(1 << 20);
  }
  const std::string dir = fuzz::ProcessDirectory() + "/volume";
  ::mkdir(dir.c_str(), 0700);
  sap::MetadataHandler handler(dir);
  if (!WriteFile(handler.MetadataPath(), data, size)) return 0;
  if (handler.Load() == 0) {
    Lookups(handler);
    const std::vector<FileData> all = handler.GetAllFileEntries();
    if (!all.empty()) handler.RemoveFile(all.front().backup_id, all.front().file_name);
    handler.SetSnapshotStartTime(42);
    if (handler.Store(false) != 0) __builtin_trap();
    sap::MetadataHandler again(dir);
    if (again.Load() != 0) __builtin_trap();
    Lookups(again);
    if (again.Store(true) == 0 && again.Load() != 0) __builtin_trap();
  } else {
    sap::MetadataHandler appender(dir);
    appender.AddSnapshotEntry({FileData("/fuzz/new", "fuzz-id", 0, true, 0)}, "s", 7);
    if (appender.Store(true) == 0) {
      sap::MetadataHandler repaired(dir);
      if (repaired.Load() != 0 || !repaired.HasFile("/fuzz/new", "fuzz-id")) __builtin_trap();
    }
  }
  for (const char* name : {"metadata", "metadata_b", ".delete_logs"}) {
    ::unlink((dir + "/" + name).c_str());
  }
  return 0;
}
