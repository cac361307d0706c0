// Uploads of the agent package and its upgrader (second deploy protocol):
// prepareDeployVxaPackage names the two files and their lengths, handleWrite
// sends their bytes, and host_agent's deployAgentPackage later runs the
// upgrader on the package.
//
// A prepare names dest_temp_dir + dest_package_name and dest_temp_dir +
// dest_upgrader_name (joined without a separator) with dest_package_len and
// dest_upgrader_len. Contract of PackageUploads:
// - The directory of each name must be one only root can change (its
//   writers kept from "/" by the path routine's walk, utils/root_path.h, are
//   root alone); otherwise the prepare fails (-EPERM, "The package
//   directory of <path> may be changed by another user: <why>") and
//   changes nothing. A name is its directory's device and inode and its
//   last name, so "//", "/./" or a link to the same directory spell the
//   same name.
// - A file is whole exactly when it is at its final name. Prepare removes
//   what is at both final names and makes each file empty under its
//   partial name, dir/.name.partial (0600, the directory synced), keeping
//   its descriptor with the upload (two per upload; as at most
//   kMaxPreparedUploads are kept, at most 128 in all). A write whose
//   file_path names a prepared file goes through that descriptor, never by
//   name. Its extents may rewrite or follow the bytes written so far, never
//   start past them, nor end past the declared length (-EINVAL, before any
//   byte is written). Once the declared length has come without a gap, the
//   file gets its owner (the process's) and mode 0755 on the descriptor, is
//   synced, and what the descriptor holds is renamed to its final name in
//   the directory's descriptor, the directory synced. A write or the
//   completion that finds another object at the partial name than the
//   descriptor holds fails (-ESTALE, "The partial file of <path> was
//   replaced ...") and the upload is refused from then on. A file declared
//   empty is whole at its prepare. The request's end marks (is_last_extent,
//   whole_file_length) and create_new are not looked at.
// - An upload belongs to the peer that prepared it, its address and its
//   certificate (utils/thrift/peer.h; a cluster's nodes share one
//   certificate, so the address tells them apart): a write from another
//   peer to its names fails (-EPERM, "... belongs to the peer that prepared
//   it ...") and changes nothing.
// - Once a file is whole, a write for its name fails (-EEXIST, "The package
//   upload of <path> is whole; prepare it again to send it anew"); so does
//   one for a name an earlier boot_agent prepared (-ENOENT, "... was lost
//   when boot_agent restarted; prepare it again"), known from the record
//   (below), whose partial files the start-up removes, and one for a name of
//   a prepare that failed or was refused (-ENOENT).
// - A prepare that names a file of an upload in progress (one of its files
//   not yet whole, and neither a write nor its prepare came for
//   package_upload_idle_secs, default 300) fails (-EBUSY, "The package
//   upload of <path> is in progress ...") and changes nothing. After that
//   idle time, once both its files are whole, or after a restart, a prepare
//   takes the names over: the partial files of the upload it replaces go
//   with their descriptors, and a later write of that upload's peer reaches
//   the new upload only when it is that same peer's (another peer's write
//   is refused as above; one node's retry must wait until every write of
//   its first try was answered).
// - The record, record_path (root-only, 0600), is rewritten through the
//   suite's one writer by every prepare before any file is touched: the
//   final names and declared lengths of the last kMaxPreparedUploads
//   prepares. A prepare whose record cannot be written fails and touches
//   nothing at its final names, and writes for its names are refused until
//   a prepare of them succeeds. Names older than that many prepares are
//   forgotten (their descriptors closed): a write to one is an ordinary
//   write of the file.
// - Every failure is a utils::Status logged at ERROR; the prepare's own
//   texts stay: "Failed to create <path>" (errno -1) when a final name
//   cannot be cleared or a partial file made, "Failed to pre allocate
//   <path>" (logged only).
// All calls are safe from any thread: one mutex serves every call, held
// through the writes. File access goes through the POSIX layer of the
// default file system of vxa::Dependencies, on descriptors of directories
// walked by the path routine of root's file operations.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "agent_file_types.h"
#include "bootstrap_types.h"
#include "metrics/metric_types.h"
#include "utils/root_path.h"
#include "utils/status.h"
#include "utils/thrift/peer.h"
#include "utils/unique_fd.h"

namespace vxa {

// Empty when package_upload_idle_secs is above 0; else the one-line refusal
// boot_agent starts with: 0 would not mean "no limit" but that any prepare
// takes over an upload in progress at once.
std::string PackageUploadFlagsError();

class PackageUploads {
 public:
  static constexpr size_t kMaxPreparedUploads = 64;

  explicit PackageUploads(std::string record_path);

  // At start-up: the names of the record become lost uploads and their
  // partial files are removed. An unreadable record is logged (WARNING) and
  // counts as empty.
  void Load();

  // For the peer utils::thrift::CurrentPeer() names.
  utils::Status Prepare(const PrepareDeployVxaPackageRequest& request);

  // false when request.file_path names no prepared file (the write is then
  // none of this object's); else true and the write's status in *status.
  // Only a path whose last name a prepared file has is walked from "/".
  bool Write(const WriteRequest& request, std::shared_ptr<metrics::Timer> timer,
             utils::Status* status);

 private:
  // A name: its directory's device and inode (when it could be walked) and
  // its last name.
  struct Key {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
    bool operator==(const Key& o) const {
      return known && o.known && dev == o.dev && ino == o.ino && name == o.name;
    }
  };
  struct File {
    std::string path;        // the final name, as prepared
    std::string normalized;  // with runs of "/" collapsed (names of the record)
    Key key;
    int64_t length = 0;      // declared
    int64_t end = 0;         // bytes written from offset 0 without a gap
    bool whole = false;      // at its final name
    utils::UniqueFd fd;      // the partial file, until it is whole
    dev_t made_dev = 0;      // what the partial file is
    ino_t made_ino = 0;
    bool Names(const Key& k, const std::string& n) const {
      return key == k || (!key.known && normalized == n);
    }
  };
  enum class State { kUploading, kLost, kReplaced, kUnprepared, kRefused };
  struct Upload {
    File files[2];  // the package, the upgrader
    State state = State::kUploading;
    uint64_t id = 0;
    utils::thrift::PeerIdentity owner;
    std::chrono::steady_clock::time_point active;  // its prepare or last write
  };

  // The newest upload with a file named (key, normalized), and that file;
  // nullptr when none.
  Upload* Find(const Key& key, const std::string& normalized, File** file);
  utils::Status WriteLocked(Upload* upload, File* file, const utils::WalkedParent& parent,
                            const WriteRequest& request, std::shared_ptr<metrics::Timer> timer);
  // 0 when the partial name of file in dir holds what its descriptor does.
  int CheckPartial(const File& file, int dir) const;
  // Makes the partial file of file whole at its final name, in dir.
  utils::Status Complete(Upload* upload, File* file, int dir);
  // Starts file empty under its partial name in dir, once its final name is
  // clear.
  utils::Status Start(Upload* upload, File* file, int dir);
  // Drops the upload's descriptors; with remove, its partial files too
  // (where they are still what it made).
  void Release(Upload* upload, bool remove);
  // The record's text for uploads_.
  std::string RecordText() const;

  const std::string record_path_;
  std::mutex mutex_;
  std::deque<Upload> uploads_;  // newest first
  uint64_t next_id_ = 1;
};

}  // namespace vxa
