// Uploads of the agent's programs through handleWrite (second deploy
// protocol) and their installation by the deploy that ends the protocol.
//
// Files, all in the program's own directory, so every step is one rename:
// - the partial upload, PartialUploadPath(program) = dir/.name.partial: the
//   upload in progress, always the bytes written from offset 0, no gap;
// - the staged upload, StagedProgramPath(program) = dir/.name.upload: a
//   complete upload, cut to its length and synced, waiting for a deploy.
//
// ProgramUploads::Write serves one handleWrite for a program, under that
// program's lock (the lock is held only during one write and during the
// program's install by a deploy; never the upgrade lock):
// - A request whose first extent starts at offset 0 starts the program's
//   upload over, whatever create_new says: the partial and the staged
//   upload are removed and a new partial file is made.
// - Any other request continues the upload in progress; with none, it
//   continues a staged upload whose size is exactly its first extent's
//   offset (a peer that marks every write as the last), which becomes the
//   upload in progress again; with neither it fails as the write path's
//   open failure for the peer's file_path ("File open failed for <path>.
//   Error: No such file or directory", errno -2) and creates no file.
// - An extent that starts beyond the end of the bytes uploaded so far (the
//   extents before it in the request counted) fails the request before any
//   of its bytes are written (-EINVAL).
// - The upload is complete when its size reaches whole_file_length (the last
//   non-zero one a write of the upload sent), or, when none was sent, at a
//   write marked is_last_extent. It is then cut to that length, synced and
//   renamed to the staged upload (its directory synced).
//
// A deploy holds the locks of every program (LockAll, always in one order)
// while it checks and installs: ReadyForDeploy turns an upload in progress
// that never announced a length into the staged upload when it holds at
// least one byte, logging that no end mark came (no write can be running
// under the lock, and the partial file has no gap); an upload in progress
// that announced a length it has not reached, or an empty one, fails the
// deploy and is kept, so that the rest of it can still arrive; one that
// reached its length but whose completion failed is completed then. A
// program with nothing uploaded keeps its installed file.
//
// InstallStagedProgram gives the staged upload its owner (the process's)
// and mode on the descriptor, syncs it, renames it over the program and
// syncs the directory: after a crash the program is the old one or the new
// one, whole.
//
// The announced lengths live in memory only: DiscardUnfinishedUploads,
// called once at start-up, removes the partial uploads an earlier run left
// (their lengths are gone, and after a crash their bytes need not be what
// was written). Staged uploads were synced and stay.
//
// Errors are utils::Status values, each logged at ERROR where it is made.
// File access goes through the default file system of vxa::Dependencies.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent_file_types.h"
#include "metrics/metric_types.h"
#include "utils/status.h"

namespace vxa {

// dir/.name.partial and dir/.name.upload of the program at path
// ("/usr/bin/velmor/host_agent" gives "/usr/bin/velmor/.host_agent.upload").
std::string PartialUploadPath(const std::string& path);
std::string StagedProgramPath(const std::string& path);
// The staged upload of path when one exists, else path.
std::string ProgramToCheck(const std::string& path);
// Sets mode on the regular file at path through a descriptor opened without
// following a link at the last component: 0 or the negated errno.
int SetProgramMode(const std::string& path, unsigned mode);
// Installs the staged upload of path as described above; OK also when there
// is none. Else the errno status "Failed to install <path>".
utils::Status InstallStagedProgram(const std::string& path, unsigned mode);
// Removes the partial and the staged upload of path, if any; a failure is
// logged at WARNING.
void DiscardStagedProgram(const std::string& path);

class ProgramUploads {
 public:
  // programs: the paths of every program an upload may target.
  explicit ProgramUploads(const std::vector<std::string>& programs);

  // The program whose path names the same file as path once runs of "/" are
  // collapsed, or nullptr.
  const std::string* ProgramFor(const std::string& path) const;

  // One handleWrite of request into program's upload.
  utils::Status Write(const std::string& program, const WriteRequest& request,
                      std::shared_ptr<metrics::Timer> timer);

  // The locks of every program, taken in one order.
  std::vector<std::unique_lock<std::mutex>> LockAll();
  // With LockAll held: program's upload becomes ready to install (above).
  utils::Status ReadyForDeploy(const std::string& program);

  void DiscardUnfinishedUploads();

 private:
  struct Upload {
    std::mutex mutex;
    int64_t length = 0;  // the length the upload in progress announced, 0 none
  };
  Upload* Find(const std::string& program);
  // Cuts the partial file open at fd to length, syncs it and makes it the
  // staged upload.
  utils::Status Complete(const std::string& program, int fd, int64_t length);

  std::vector<std::string> programs_;
  std::map<std::string, std::unique_ptr<Upload>> uploads_;
};

}  // namespace vxa
