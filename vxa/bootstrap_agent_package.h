// Uploads of the agent package and its upgrader (second deploy protocol):
// prepareDeployVxaPackage names the two files and their lengths, handleWrite
// sends their bytes, and host_agent's deployAgentPackage later runs the
// upgrader on the package.
//
// A prepare names dest_temp_dir + dest_package_name and dest_temp_dir +
// dest_upgrader_name (joined without a separator) with dest_package_len and
// dest_upgrader_len. Contract of PackageUploads:
// - A file is whole exactly when it is at its final name. Prepare removes
//   what is at both final names and starts each file empty under its
//   partial name, dir/.name.partial (0600, the directory synced); a write
//   whose file_path names a prepared file (once runs of "/" are collapsed)
//   goes into the partial file, never into the final name. Its extents may
//   rewrite or follow the bytes written so far, never start past them, nor
//   end past the declared length (-EINVAL, before any byte is written).
//   Once the declared length has come without a gap, the file gets its owner
//   (the process's) and mode 0755 on the descriptor, is synced, renamed to
//   its final name and its directory synced. A file declared empty is whole
//   at its prepare. The request's end marks (is_last_extent,
//   whole_file_length) and create_new are not looked at.
// - Once a file is whole, a write for its name fails (-EEXIST, "The package
//   upload of <path> is whole; prepare it again to send it anew"); so does
//   one for a name an earlier boot_agent prepared (-ENOENT, "... was lost
//   when boot_agent restarted; prepare it again"), known from the record
//   (below), whose partial files the start-up removes, and one for a name of
//   a prepare that failed or that a later prepare took over (-ENOENT).
// - A prepare that names a file of an upload in progress (one of its files
//   not yet whole, and neither a write nor its prepare came for
//   package_upload_idle_secs, default 300) fails (-EBUSY, "The package
//   upload of <path> is in progress ...") and changes nothing. After that
//   idle time, once both its files are whole, or after a restart, a prepare
//   takes the names over: the partial files of the upload it replaces go,
//   and since the protocol carries no upload identity, later writes of that
//   upload to the names it shares reach the new one (under the rules
//   above).
// - The record, record_path (root-only, 0600), is rewritten through the
//   suite's one writer by every prepare before any file is touched: the
//   final names and declared lengths of the last kMaxPreparedUploads
//   prepares. A prepare whose record cannot be written fails and touches
//   nothing at its final names, and writes for its names are refused until
//   a prepare of them succeeds. Names older than that many prepares are forgotten: a write to
//   one is an ordinary write of the file.
// - Every failure is a utils::Status logged at ERROR; the prepare's own
//   texts stay: "Failed to create <path>" (errno -1) when a final name
//   cannot be cleared or a partial file made, "Failed to pre allocate
//   <path>" (logged only).
// All calls are safe from any thread: one mutex serves every call, held
// through the writes. File access goes through the default file system of
// vxa::Dependencies (the path routine of root's file operations).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "agent_file_types.h"
#include "bootstrap_types.h"
#include "metrics/metric_types.h"
#include "utils/status.h"

namespace vxa {

class PackageUploads {
 public:
  static constexpr size_t kMaxPreparedUploads = 64;

  explicit PackageUploads(std::string record_path);

  // At start-up: the names of the record become lost uploads and their
  // partial files are removed. An unreadable record is logged (WARNING) and
  // counts as empty.
  void Load();

  utils::Status Prepare(const PrepareDeployVxaPackageRequest& request);

  // false when request.file_path names no prepared file (the write is then
  // none of this object's); else true and the write's status in *status.
  bool Write(const WriteRequest& request, std::shared_ptr<metrics::Timer> timer,
             utils::Status* status);

 private:
  struct File {
    std::string path;        // the final name, as prepared
    std::string normalized;  // with runs of "/" collapsed
    int64_t length = 0;      // declared
    int64_t end = 0;         // bytes written from offset 0 without a gap
    bool whole = false;      // at its final name
  };
  enum class State { kUploading, kLost, kReplaced, kUnprepared };
  struct Upload {
    File files[2];  // the package, the upgrader
    State state = State::kUploading;
    std::chrono::steady_clock::time_point active;  // its prepare or last write
  };

  // The newest upload with a file named path, and that file; nullptr when
  // none.
  Upload* Find(const std::string& normalized, File** file);
  utils::Status WriteLocked(Upload* upload, File* file, const WriteRequest& request,
                            std::shared_ptr<metrics::Timer> timer);
  // Makes the partial file of file whole at its final name.
  utils::Status Complete(File* file, int fd);
  // Starts file empty under its partial name, once its final name is clear.
  utils::Status Start(File* file);
  // The record's text for uploads_.
  std::string RecordText() const;

  const std::string record_path_;
  std::mutex mutex_;
  std::deque<Upload> uploads_;  // newest first
};

}  // namespace vxa
