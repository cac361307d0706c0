// Uploads of the agent's programs through handleWrite (second deploy
// protocol) and their installation by the deploy that ends the protocol.
//
// Files, all in the program's own directory, so every step is one rename:
// - the partial upload, PartialUploadPath(program) = dir/.name.partial: the
//   upload in progress, always the bytes written from offset 0, no gap;
// - the staged upload, StagedProgramPath(program) = dir/.name.upload: a
//   complete upload, cut to its length and synced, waiting for a deploy;
// - the lost-upload mark, LostUploadPath(program) = dir/.name.lost (below);
// - the taken-whole mark, TakenWholePath(program) = dir/.name.taken (below);
// - the failed-upload mark, FailedUploadPath(program) = dir/.name.failed: a
//   write found the upload cut or lost (below). It refuses what the
//   lost-upload mark refuses, and unlike that mark it outlasts a whole write
//   or a removal of the program.
// A mark that cannot be made (no inode left) is made by renaming one that
// exists, which needs no inode; where none exists, the refusal it keeps
// lives in memory (every deploy that concerns the program stays refused)
// until a restart.
//
// ProgramUploads::Write serves one handleWrite for a program, under that
// program's lock (the lock is held only during one write and during the
// program's install by a deploy; never the upgrade lock):
// - A request whose first extent starts at offset 0 starts the program's
//   upload over, whatever create_new says: a new partial file is made
//   first (a failed-upload, lost-upload or taken-whole mark renamed to its
//   name where one exists, so no inode is needed; the partial file refuses
//   the program's deploys as they did), its directory is synced, and only
//   then do the staged upload and the other marks go; where the partial
//   file cannot be made, every mark stays. So a partial file survives a
//   crash and becomes a lost-upload mark at the next start (one sync per
//   upload; later writes need none).
// - An upload belongs to the peer (address and certificate,
//   utils/thrift/peer.h) whose write from offset 0 started it: any other
//   write of another peer fails (-EPERM, "The upload of <path> belongs to
//   the peer that started it, ...") and changes nothing, so one node's
//   late writes never land in the upload another node started over. A
//   write from offset 0 of any peer starts it over as above (an upload
//   never started since the start-up belongs to no one).
// - While the program's upload is lost or discarded (below; its
//   lost-upload or failed-upload mark there, or its memory), only that is
//   taken: any other write fails as one with no upload to continue (next
//   item), and with extents it is a failed write whose failure is the lost
//   or the discard text (unless an earlier one is kept) and which makes the
//   failed-upload mark (the lost-upload mark renamed to it, where there is
//   one): its peer's bytes are gone.
// - Any other request continues the upload in progress; with none, it
//   continues a staged upload whose size is exactly its first extent's
//   offset (a peer that marks every write as the last), which becomes the
//   upload in progress again; with neither it fails as the write path's
//   open failure for the peer's file_path ("File open failed for <path>.
//   Error: No such file or directory", errno -2) and creates no file; while
//   the program's taken-whole mark exists (below; or its memory, where the
//   mark could not be made), that failure also marks
//   the upload failed ("The upload of <path> was taken whole by a deploy
//   before its last write; upload it again") and makes its failed-upload
//   mark (the taken-whole mark renamed to it when there is no inode for a
//   new one), so that a restart keeps refusing the deploy.
// - An extent that starts beyond the end of the bytes uploaded so far (the
//   extents before it in the request counted) fails the request before any
//   of its bytes are written (-EINVAL).
// - The upload is complete when its size reaches whole_file_length (the last
//   non-zero one a write of the upload sent), or, when none was sent, at a
//   write marked is_last_extent. It is then cut to that length, synced and
//   renamed to the staged upload (its directory synced). Only a length
//   closes it: a peer may mark every write as the last, so a staged upload
//   that is_last_extent ended may be the head of a longer one (the flag
//   lives in memory: after a restart no staged upload counts as closed).
//
// A deploy takes a Note of every program's upload when its request arrives,
// before it waits for the upgrade lock: a count that every write of the
// program (a start from offset 0 included) and every discard of an upload
// by another deploy changes (a program written whole by the first
// protocol, or removed, changes no count: where that took an upload, the
// discard trace below refuses the deploy; where there was none, a deploy
// that waited over it finds the program that left, as it finds any
// installed program). It then holds the locks of every program (LockAll, always in one order)
// while it checks and installs. ReadyForDeploy refuses, and keeps, an upload
// that is not this deploy's or not whole:
// - one discarded before this deploy ("The upload of <path> was discarded
//   before this deploy; upload it again"), checked first: when another
//   deploy that does not concern the program (DiscardUnconcerned), a whole
//   write by the first protocol or a removal took a partial or staged
//   upload file of it (a lost upload's mark or kept partial does not
//   count), the program keeps that trace, in memory and as its lost-upload
//   mark (made, the directory synced, before the upload goes), until its
//   next upload from offset 0, or a later whole write or removal that
//   finds no upload file to discard. After a restart the mark refuses the
//   deploy as a lost upload. Without the trace, a deploy whose upload was
//   taken would answer OK with the program another peer left. When the
//   mark cannot be made (no space, no inodes) the upload is not removed:
//   it is kept as a partial file that no write continues (a staged one is
//   renamed to it), the refusal names the mark and the error ("... upload
//   it again (its mark <mark> could not be made: <error>)"), and after a
//   restart the kept file is a lost upload;
// - one changed since the note ("The upload of <path> changed while this
//   deploy waited"): it belongs to the next deploy;
// - one a write failed in ("The upload of <path> failed at offset N", N
//   the first extent's offset of the failed write, or the taken-whole text
//   above), until a write from offset 0 succeeds;
// - one lost when an earlier boot_agent ended, or whose lost-upload mark
//   is there ("The upload of <path> was lost when boot_agent restarted;
//   upload it again");
// - one that announced a length it has not reached, or an empty one, so
//   that the rest of it can still arrive.
// Otherwise an upload in progress that never announced a length becomes the
// staged upload when it holds at least one byte, logging that no end mark
// came (no write can be running under the lock, and the partial file has no
// gap), and a staged upload that is not closed (above) is installed as it
// is: both first leave the taken-whole mark (empty, the directory synced).
// A deploy that cannot make that mark takes nothing and fails ("Cannot take
// the upload of <path> whole: its mark <mark> could not be made: <error>"),
// so the upload goes on. One that reached its length but whose completion
// failed after its sync (at the rename) is completed then. A program with
// nothing uploaded keeps its installed file. The taken-whole mark refuses
// nothing by itself and goes only with a write from offset 0. Nothing in
// the protocol tells another peer's deploy from the uploader's end: every
// deploy that concerns the program takes such an upload whole, the
// uploader's own or not (every deploy concerns host_agent), so a peer
// should send whole_file_length; the uploader's later writes then fail and
// so does its deploy (above).
//
// A whole write by the first protocol or a removal supersedes the upload
// (Forget): its lost state goes, so a deploy after it that uploaded nothing
// answers OK. Where the upload was refused (lost, discarded, taken whole,
// or one of those marks there at LockAll), its later writes stay refused:
// the lost-upload mark is renamed to the taken-whole mark (no free inode
// needed), or that mark is made, so such a write fails as a cut one and then
// so does every deploy of the program; where neither can be, nothing is
// superseded and the upload stays refused. An upload whose writes already
// failed (a write failed in this run, or its failed-upload mark is there)
// is not superseded: its failure and its refusal of every deploy stay,
// the lost-upload mark a discard left becoming the failed-upload mark,
// until it is uploaded again from offset 0.
//
// A failed write is one that found the upload there (or started it over)
// and then failed: its bytes, or some of them, are missing. A write that
// continues nothing (no upload in progress) fails without marking anything
// unless the upload was taken whole (above); so does a completion that
// failed only at its rename or directory sync (every byte was written and
// synced). The failure lives in memory; a restart turns it into a lost
// upload (below).
//
// InstallStagedProgram gives the staged upload its owner (the process's)
// and mode on the descriptor, syncs it, renames it over the program and
// syncs the directory: after a crash the program is the old one or the new
// one, whole.
//
// The announced lengths live in memory only: DiscardUnfinishedUploads,
// called once at start-up, turns each partial upload an earlier run left
// (its length is gone, and after a crash its bytes need not be what was
// written) into a lost-upload mark, LostUploadPath(program) =
// dir/.name.lost (empty, its directory synced before the partial file is
// removed). When the mark cannot be made (no space, no inodes), the
// partial file is kept as the mark, is never continued, and a later
// start-up marks it. The mark stays until the program's next upload from
// offset 0 succeeds, until the program is written whole by the first
// protocol or removed (Forget turns it into the taken-whole mark unless
// that took an upload or the upload's writes failed), and a deploy that
// concerns the program fails while it exists. Staged uploads were synced
// and stay, and so do the taken-whole marks; a failed-upload mark makes
// its upload lost. The memory of a failure goes
// with a restart: a failed write's partial becomes a lost upload, and a
// discard or a cut upload left its mark.
//
// Errors are utils::Status values, each logged at ERROR where it is made.
// File access goes through the default file system of vxa::Dependencies.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent_file_types.h"
#include "metrics/metric_types.h"
#include "utils/status.h"
#include "utils/thrift/peer.h"

namespace vxa {

// dir/.name.partial and dir/.name.upload of the program at path
// ("/usr/bin/velmor/host_agent" gives "/usr/bin/velmor/.host_agent.upload").
std::string PartialUploadPath(const std::string& path);
std::string StagedProgramPath(const std::string& path);
// dir/.name.lost: the mark of an upload lost when boot_agent ended, or
// discarded, or cut.
std::string LostUploadPath(const std::string& path);
// dir/.name.taken: the mark of an upload a deploy took whole without a
// length that closed it, or that a whole write or removal superseded while
// it was refused.
std::string TakenWholePath(const std::string& path);
// dir/.name.failed: the mark of an upload a write found cut or lost.
std::string FailedUploadPath(const std::string& path);
// The staged upload of path when one exists, else path.
std::string ProgramToCheck(const std::string& path);
// Sets mode on the regular file at path through a descriptor opened without
// following a link at the last component: 0 or the negated errno.
int SetProgramMode(const std::string& path, unsigned mode);
// Installs the staged upload of path as described above; OK also when there
// is none. Else the errno status "Failed to install <path>".
utils::Status InstallStagedProgram(const std::string& path, unsigned mode);
// Removes the partial and the staged upload of path, if any (the program
// was written whole or removed). Where it finds a partial or staged upload
// it first makes the lost-upload mark (the discard trace, which
// ProgramUploads::Forget takes back where that was a lost upload's kept
// partial); when that mark cannot be made it keeps the upload as a partial
// file and leaves the error for ProgramUploads::Forget or NoteDiscard of
// path. Marks stay for ProgramUploads::Forget. A failure is logged at
// WARNING.
void DiscardStagedProgram(const std::string& path);

class ProgramUploads {
 public:
  // programs: the paths of every program an upload may target.
  explicit ProgramUploads(const std::vector<std::string>& programs);

  // The program whose path names the same file as path once runs of "/" are
  // collapsed, or whose directory (device and inode, walked by the path
  // routine of root's file operations) and last name path names otherwise
  // ("/./", "..", a link to the directory); or nullptr.
  const std::string* ProgramFor(const std::string& path) const;

  // One handleWrite of request into program's upload.
  utils::Status Write(const std::string& program, const WriteRequest& request,
                      std::shared_ptr<metrics::Timer> timer);

  // Each program's count of changes, taken when a deploy's request arrives.
  using Note = std::map<std::string, uint64_t>;
  Note TakeNote() const;

  // The locks of every program, taken in one order. Each program's having
  // a partial or staged upload file then is noted, so that Forget and
  // NoteDiscard can tell whether a whole write or removal under the locks
  // discarded one, and so is its having a refusal or a mark (Forget).
  std::vector<std::unique_lock<std::mutex>> LockAll();
  // With LockAll held: program's upload becomes ready to install (above),
  // or the deploy is refused.
  utils::Status ReadyForDeploy(const std::string& program, const Note& note);
  // With LockAll held, for a program a deploy does not concern: its upload
  // is removed and the discard traced (a lost-upload mark, a lost upload's
  // kept partial and a write's failure stay; an upload whose mark cannot be
  // made is kept, refused), unless it changed since note, when it is left
  // for the next deploy.
  void DiscardUnconcerned(const std::string& program, const Note& note);
  // With LockAll held, after program was written whole or removed (and
  // DiscardStagedProgram ran): NoteDiscard, then, when no partial upload is
  // left, a lost-upload mark is forgotten and a refused upload's later
  // writes stay refused, or an upload whose writes failed stays refused
  // (above).
  void Forget(const std::string& program);
  // With LockAll held: the program's discard trace is set when it had an
  // upload file at LockAll and has none now, or kept it because
  // DiscardStagedProgram could not make its mark (Forget clears it first,
  // so a whole write or removal that found nothing to discard leaves none).
  // For the whole writes that ran before their deploy failed.
  void NoteDiscard(const std::string& program);

  void DiscardUnfinishedUploads();

 private:
  struct Upload {
    std::mutex mutex;
    int64_t length = 0;  // the length the upload in progress announced, 0 none
    std::atomic<uint64_t> changes{0};  // changed under mutex, read without it
    bool lost = false;                 // found unfinished at start-up
    bool failed = false;               // a write failed since the last start
    std::string failure;               // what a deploy is then told
    bool discarded = false;            // the discard trace (above)
    std::string discard_text;          // what a deploy is then told
    bool taken = false;                // taken whole by a deploy (above)
    bool closed = false;               // staged by reaching its length
    bool had_file = false;             // HasUploadFile at the last LockAll
    bool refused = false;              // a refusal or mark at the last LockAll
    bool owned = false;                // started from offset 0 since the start-up
    utils::thrift::PeerIdentity owner; // the peer of that start
  };
  // How a write failed, for what a deploy is told: a failed write, one
  // that found its upload taken whole by a deploy, or one that found it
  // lost or discarded.
  enum class Fault { kNone, kFailed, kCut, kRefused };
  Upload* Find(const std::string& program) const;
  // A partial (unless lost) or staged upload file of program exists.
  bool HasUploadFile(const std::string& program, const Upload& upload) const;
  // Cuts the partial file open at fd to length, syncs it and makes it the
  // staged upload. *synced (when given) tells whether the bytes were synced
  // before a failure.
  utils::Status Complete(const std::string& program, int fd, int64_t length,
                         bool* synced = nullptr);
  // Write's work, under the program's lock; *fault tells whether a failure
  // marks the upload failed, and how.
  utils::Status WriteLocked(Upload* upload, const std::string& program,
                            const WriteRequest& request, std::shared_ptr<metrics::Timer> timer,
                            Fault* fault);
  // Sets the discard trace of program in memory; mark_error (a negated
  // errno) tells that its mark could not be made.
  void SetDiscarded(const std::string& program, Upload* upload, int mark_error);
  // The discard trace of an upload kept as a partial file because its mark
  // could not be made.
  void KeepDiscarded(const std::string& program, Upload* upload, int mark_error);
  // Sets the discard trace of program, in memory and as its lost-upload
  // mark.
  void TraceDiscard(const std::string& program, Upload* upload);
  // Makes the taken-whole mark of program before a deploy takes its upload
  // as it is; else the deploy's failure, naming the mark.
  utils::Status MarkTaken(const std::string& program, Upload* upload);

  std::vector<std::string> programs_;
  std::map<std::string, std::unique_ptr<Upload>> uploads_;
};

}  // namespace vxa
