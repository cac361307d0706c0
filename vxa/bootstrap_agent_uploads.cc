#include "vxa/bootstrap_agent_uploads.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>

#include "utils/filesystem.h"
#include "utils/log.h"
#include "utils/root_path.h"
#include "vxa/backup_agent_utils.h"
#include "vxa/bootstrap_agent_upload_files.h"
#include "vxa/dependencies.h"

namespace vxa {

namespace {

using upload_files::Descriptor;
using upload_files::ErrnoText;
using upload_files::Exists;
using upload_files::RegularFileSize;
using upload_files::RemoveIfPresent;
using upload_files::RenameMark;
using upload_files::SyncDirectory;
using upload_files::WriteMark;

utils::Status Failure(int err, const std::string& message) {
  CLOG(ERROR) << message;
  return utils::Status::FromErrnoExcepshun(err, message);
}

utils::Status OpenFailure(const std::string& path, int err) {
  return Failure(err, "File open failed for " + path + ". Error: " + ErrnoText(err));
}

std::string CutText(const std::string& program) {
  return "The upload of " + program +
         " was taken whole by a deploy before its last write; upload it again";
}

std::string LostText(const std::string& program) {
  return "The upload of " + program + " was lost when boot_agent restarted; upload it again";
}

// Keeps on the disk that a write of program's upload found it cut or lost:
// the failed-upload mark, made by renaming a mark that exists (no inode
// needed) or anew. Without either, the refusal lives in memory until a
// restart.
void MarkFailed(const std::string& program) {
  const std::string failed = FailedUploadPath(program);
  if (Exists(failed)) return;
  int r = -ENOENT;
  for (const std::string& mark : {LostUploadPath(program), TakenWholePath(program)}) {
    if (r != 0 && Exists(mark)) r = RenameMark(mark, failed);
  }
  if (r != 0) r = WriteMark(failed);
  if (r != 0) {
    CLOG(WARNING) << "Failed to mark the failed upload " << failed << ": " << ErrnoText(r)
                  << "; every deploy of " << program
                  << " is refused, and a restart of boot_agent forgets why";
  }
}

}  // namespace

std::string PartialUploadPath(const std::string& path) {
  return upload_files::Beside(path, ".partial");
}

std::string StagedProgramPath(const std::string& path) {
  return upload_files::Beside(path, ".upload");
}

std::string LostUploadPath(const std::string& path) { return upload_files::Beside(path, ".lost"); }

std::string TakenWholePath(const std::string& path) {
  return upload_files::Beside(path, ".taken");
}

std::string FailedUploadPath(const std::string& path) {
  return upload_files::Beside(path, ".failed");
}

std::string ProgramToCheck(const std::string& path) {
  const std::string staged = StagedProgramPath(path);
  struct stat st;
  return Dependencies::Get()->fs->LStat(staged, &st) == 0 ? staged : path;
}

int SetProgramMode(const std::string& path, unsigned mode) {
  Descriptor fd;
  int r = fd.Open(path, O_RDONLY | O_NONBLOCK);
  if (r != 0) return r;
  const int64_t size = RegularFileSize(fd.get());
  if (size < 0) return static_cast<int>(size);
  if (Dependencies::Get()->fs->GetPosix()->fchmod(fd.get(), mode) != 0) return -errno;
  return 0;
}

utils::Status InstallStagedProgram(const std::string& path, unsigned mode) {
  const std::string staged = StagedProgramPath(path);
  const auto& fs = Dependencies::Get()->fs;
  struct stat st;
  if (fs->LStat(staged, &st) != 0) return utils::Status::OK();
  const auto posix = fs->GetPosix();
  Descriptor fd;
  int r = fd.Open(staged, O_RDONLY | O_NONBLOCK);
  if (r == 0) {
    const int64_t size = RegularFileSize(fd.get());
    if (size < 0) r = static_cast<int>(size);
  }
  // Owner first: a change of owner clears set-id bits of the mode.
  if (r == 0 && posix->fchown(fd.get(), ::geteuid(), ::getegid()) != 0) r = -errno;
  if (r == 0 && posix->fchmod(fd.get(), mode) != 0) r = -errno;
  if (r == 0) r = fs->Sync(fd.get(), staged);
  const int closed = fd.Reset();
  if (r == 0) r = closed;
  if (r == 0) r = fs->Rename(staged, path);
  if (r == 0) r = SyncDirectory(utils::filesystem::GetDirName(path));
  if (r != 0) {
    return Failure(r, "Failed to install " + path + ": " + ErrnoText(r));
  }
  CLOG(INFO) << "Installed uploaded program " << path;
  return utils::Status::OK();
}

namespace {

// Removes those of files that exist, logging each removal or its failure;
// true when any existed.
bool RemoveUploadFiles(std::initializer_list<std::string> files) {
  bool any = false;
  for (const std::string& file : files) {
    struct stat st;
    if (Dependencies::Get()->fs->LStat(file, &st) != 0) continue;
    any = true;
    const int r = RemoveIfPresent(file);
    if (r != 0) {
      CLOG(WARNING) << "Failed to delete upload " << file << ": " << ErrnoText(r);
    } else {
      CLOG(INFO) << "Discarded upload " << file;
    }
  }
  return any;
}

// Keeps the upload files of program whose discard could not be marked as
// one partial file: no write continues it while the upload is refused, and
// a restart finds it lost (a staged upload would be installed).
void KeepAsPartial(const std::string& program) {
  const std::string staged = StagedProgramPath(program);
  if (!Exists(staged)) return;
  const int r = Dependencies::Get()->fs->Rename(staged, PartialUploadPath(program));
  if (r != 0) {
    CLOG(WARNING) << "Failed to keep " << staged << " as an unfinished upload: " << ErrnoText(r);
    RemoveUploadFiles({staged});
  }
}

// The discards by DiscardStagedProgram whose mark could not be made, by
// program, until ProgramUploads takes them under the program's lock.
class KeptDiscards {
 public:
  static void Put(const std::string& program, int err) {
    std::lock_guard<std::mutex> lock(Mutex());
    Errors()[program] = err;
  }
  // The mark's negated errno, or 0 when none was kept.
  static int Take(const std::string& program) {
    std::lock_guard<std::mutex> lock(Mutex());
    const auto it = Errors().find(program);
    if (it == Errors().end()) return 0;
    const int err = it->second;
    Errors().erase(it);
    return err;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::map<std::string, int>& Errors() {
    static std::map<std::string, int> errors;
    return errors;
  }
};

// True when program's upload changed since note was taken.
bool ChangedSince(const ProgramUploads::Note& note, const std::string& program,
                  uint64_t changes) {
  const auto noted = note.find(program);
  return noted == note.end() || noted->second != changes;
}

}  // namespace

void DiscardStagedProgram(const std::string& path) {
  const std::string partial = PartialUploadPath(path);
  const std::string staged = StagedProgramPath(path);
  const std::string mark = LostUploadPath(path);
  if (Exists(partial) || Exists(staged)) {
    // The upload's trace is on the disk before the upload goes, so that a
    // restart after this still refuses the deploy that came for it
    // (ProgramUploads::Forget takes the mark back where the upload was
    // only a lost one's kept partial).
    const int r = WriteMark(mark);
    if (r != 0) {
      CLOG(WARNING) << "Failed to mark the discarded upload " << mark << ": " << ErrnoText(r)
                    << "; the upload is kept, and refused";
      KeepAsPartial(path);
      KeptDiscards::Put(path, r);
      return;
    }
    RemoveUploadFiles({partial, staged});
  }
}

ProgramUploads::ProgramUploads(const std::vector<std::string>& programs) : programs_(programs) {
  for (const std::string& program : programs_) {
    uploads_.emplace(program, std::make_unique<Upload>());
  }
}

namespace {

// The last name of path, trailing "/" dropped.
std::string LastNameOf(const std::string& path) {
  const std::string stripped = utils::filesystem::StripTrailingSlashes(path);
  const size_t slash = stripped.rfind('/');
  return slash == std::string::npos ? stripped : stripped.substr(slash + 1);
}

// The device and inode of the directory that holds path's last name,
// walked by the path routine; false when it cannot be walked.
bool DirectoryOf(const std::string& path, dev_t* dev, ino_t* ino) {
  utils::WalkedParent parent;
  const auto posix = Dependencies::Get()->fs->GetPosix();
  struct stat st;
  if (parent.Resolve(path, posix) != 0 || posix->fstat(parent.dir(), &st) != 0) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

}  // namespace

const std::string* ProgramUploads::ProgramFor(const std::string& path) const {
  const std::string named = utils::filesystem::NormalizePath(path);
  for (const std::string& program : programs_) {
    if (utils::filesystem::NormalizePath(program) == named) return &program;
  }
  // Another spelling of a program's directory ("/./", "..", a link to it):
  // only a path with a program's last name is walked.
  const std::string last = LastNameOf(path);
  for (const std::string& program : programs_) {
    if (LastNameOf(program) != last) continue;
    dev_t dev = 0, program_dev = 0;
    ino_t ino = 0, program_ino = 0;
    if (DirectoryOf(path, &dev, &ino) && DirectoryOf(program, &program_dev, &program_ino) &&
        dev == program_dev && ino == program_ino) {
      return &program;
    }
  }
  return nullptr;
}

ProgramUploads::Upload* ProgramUploads::Find(const std::string& program) const {
  const auto it = uploads_.find(program);
  return it == uploads_.end() ? nullptr : it->second.get();
}

utils::Status ProgramUploads::Write(const std::string& program, const WriteRequest& request,
                                    std::shared_ptr<metrics::Timer> timer) {
  Upload* upload = Find(program);
  if (upload == nullptr) return Failure(-EINVAL, program + " is not a program of the agent");
  std::lock_guard<std::mutex> lock(upload->mutex);
  const utils::thrift::PeerIdentity& peer = utils::thrift::CurrentPeer();
  const bool starts = !request.extents_data.empty() && request.extents_data[0].offset == 0;
  if (!starts && upload->owned && peer != upload->owner) {
    return Failure(-EPERM, "The upload of " + program + " belongs to the peer that started it, " +
                               upload->owner.Text() + "; this write of " + peer.Text() +
                               " changes nothing");
  }
  if (starts) {
    upload->owned = true;
    upload->owner = peer;
  }
  Fault fault = Fault::kNone;
  const utils::Status status = WriteLocked(upload, program, request, std::move(timer), &fault);
  const int64_t first = request.extents_data.empty() ? 0 : request.extents_data[0].offset;
  if (fault != Fault::kNone) {
    const bool failed_before = upload->failed;
    upload->failed = true;
    if (fault == Fault::kFailed) {
      upload->failure =
          "The upload of " + program + " failed at offset " + std::to_string(first);
    } else if (fault == Fault::kCut) {
      upload->failure = CutText(program);
    } else if (!failed_before) {
      upload->failure = upload->discarded ? upload->discard_text : LostText(program);
    }
    // A write that found its upload cut or lost counts for every deploy of
    // the program, after a restart too, and outlasts a whole write.
    if (fault != Fault::kFailed) MarkFailed(program);
  } else if (!request.extents_data.empty() && first == 0) {
    // A new upload's bytes went in: nothing of an earlier one counts.
    upload->failed = false;
    upload->lost = false;
  }
  // The upload started over: a discard before it is no longer this
  // program's latest news (a failure of the new one is marked above).
  if (!request.extents_data.empty() && first == 0) {
    upload->discarded = false;
    KeptDiscards::Take(program);
  }
  // Whatever it did, the upload is not what a deploy that arrived before
  // this write saw.
  upload->changes.fetch_add(1);
  return status;
}

utils::Status ProgramUploads::WriteLocked(Upload* upload, const std::string& program,
                                          const WriteRequest& request,
                                          std::shared_ptr<metrics::Timer> timer,
                                          Fault* fault) {
  const auto& fs = Dependencies::Get()->fs;
  const std::string partial = PartialUploadPath(program);
  const std::string staged = StagedProgramPath(program);
  const std::vector<utils::FileExtent>& extents = request.extents_data;

  Descriptor fd;
  if (!extents.empty() && extents[0].offset == 0) {
    // A new upload of the program: nothing of an earlier one stays, and
    // from here a failure leaves none whole.
    *fault = Fault::kFailed;
    upload->taken = false;
    // The partial file comes first, and where a refusal mark exists it is
    // that mark renamed (no inode needed): a partial file refuses the
    // program's deploys as the marks do (a start-up finds it and marks the
    // upload lost), so a refusal never lapses between the marks going and
    // the new upload's first bytes, nor when no inode is left for it.
    const std::string marks[] = {FailedUploadPath(program), LostUploadPath(program),
                                 TakenWholePath(program)};
    int r = 0;
    bool renamed = false;
    for (const std::string& mark : marks) {
      if (!Exists(mark)) continue;
      r = fs->Rename(mark, partial);
      renamed = r == 0;
      break;
    }
    if (r == 0 && renamed) {
      r = fd.Open(partial, O_WRONLY | O_NONBLOCK);
      if (r == 0) r = fs->FTruncate(fd.get(), 0);
    } else if (r == 0) {
      r = RemoveIfPresent(partial);
      if (r == 0) r = fd.Open(partial, O_WRONLY | O_CREAT | O_EXCL, 0600);
    }
    if (r != 0) return OpenFailure(request.file_path, r);
    // The partial file's name is on the disk before any write of it is
    // answered and before any mark goes: whatever a crash leaves of it, the
    // next start-up finds it and marks the upload lost. One sync per upload
    // is enough.
    r = SyncDirectory(utils::filesystem::GetDirName(program));
    if (r != 0) {
      return Failure(r, "Failed to start the upload of " + program + ": " + ErrnoText(r));
    }
    // Nothing of an earlier upload stays.
    r = RemoveIfPresent(staged);
    for (const std::string& mark : marks) {
      if (r == 0) r = RemoveIfPresent(mark);
    }
    if (r != 0) {
      return Failure(r, "Failed to start the upload of " + program + ": " + ErrnoText(r));
    }
    upload->length = 0;
    upload->closed = false;
  } else if (upload->lost || upload->discarded) {
    // Only a new upload follows a lost or discarded one (its partial file,
    // kept when no mark could be made, is never continued), and a write
    // that meant to continue it is missing what went.
    if (!extents.empty()) *fault = Fault::kRefused;
    return OpenFailure(request.file_path, -ENOENT);
  } else {
    int r = fd.Open(partial, O_WRONLY | O_NONBLOCK);
    if (r == -ENOENT &&
        (Exists(LostUploadPath(program)) || Exists(FailedUploadPath(program)))) {
      // So is one whose mark says so.
      if (!extents.empty()) *fault = Fault::kRefused;
      return OpenFailure(request.file_path, -ENOENT);
    }
    if (r == -ENOENT) {
      struct stat st;
      const bool have_staged = fs->LStat(staged, &st) == 0 && S_ISREG(st.st_mode);
      // Nothing to write into an upload that is complete already.
      if (have_staged && extents.empty()) return utils::Status::OK();
      if (have_staged && extents[0].offset == static_cast<int64_t>(st.st_size)) {
        *fault = Fault::kFailed;
        r = fs->Rename(staged, partial);
        if (r == 0) r = fd.Open(partial, O_WRONLY | O_NONBLOCK);
        upload->length = 0;
        upload->closed = false;
      } else if (!extents.empty() && (upload->taken || Exists(TakenWholePath(program)))) {
        // A deploy took this upload whole before this write: what it
        // installed is cut, and nothing the peer sends now mends it.
        CLOG(ERROR) << CutText(program);
        *fault = Fault::kCut;
      }
    } else {
      // An upload in progress that this write does not reach is missing
      // its bytes.
      *fault = Fault::kFailed;
    }
    if (r != 0) return OpenFailure(request.file_path, r);
  }
  int64_t end = RegularFileSize(fd.get());
  if (end < 0) return OpenFailure(request.file_path, static_cast<int>(end));
  if (request.whole_file_length > 0) upload->length = request.whole_file_length;

  // The partial file holds the bytes from offset 0 without a gap: an extent
  // may rewrite or follow them, never start past them.
  for (const utils::FileExtent& extent : extents) {
    if (extent.offset < 0 || extent.offset > end) {
      return Failure(-EINVAL, "Extent at offset " + std::to_string(extent.offset) + " of " +
                                  request.file_path + " starts beyond the " +
                                  std::to_string(end) + " bytes uploaded");
    }
    end = std::max(end, extent.offset + std::max<int64_t>(0, extent.uncompressed_length));
  }
  utils::Status status = BackupAgentUtils::WriteExtents(nullptr, fd.get(), request.file_path, true,
                                                        extents, std::move(timer), fs, nullptr);
  if (!status.ok()) return status;
  *fault = Fault::kNone;
  const bool complete = upload->length > 0 ? end >= upload->length : request.is_last_extent;
  if (!complete) return utils::Status::OK();
  bool synced = false;
  status = Complete(program, fd.get(), upload->length > 0 ? upload->length : end, &synced);
  if (status.ok()) {
    // Only a length says the upload is whole; an is_last_extent may end
    // any write of it.
    upload->closed = upload->length > 0;
    upload->length = 0;
  } else if (!synced) {
    // Bytes whose sync failed need not be on the disk, whatever a later
    // sync says.
    *fault = Fault::kFailed;
  }
  return status;
}

utils::Status ProgramUploads::Complete(const std::string& program, int fd, int64_t length,
                                       bool* synced) {
  const auto& fs = Dependencies::Get()->fs;
  const std::string partial = PartialUploadPath(program);
  int r = fs->FTruncate(fd, length);
  if (r == 0) r = fs->Sync(fd, partial);
  if (synced != nullptr) *synced = r == 0;
  if (r == 0) r = fs->Rename(partial, StagedProgramPath(program));
  if (r == 0) r = SyncDirectory(utils::filesystem::GetDirName(program));
  if (r != 0) {
    return Failure(r, "Failed to complete the upload of " + program + ": " + ErrnoText(r));
  }
  CLOG(INFO) << "Upload of " << program << " complete: " << length << " bytes";
  return utils::Status::OK();
}

ProgramUploads::Note ProgramUploads::TakeNote() const {
  Note note;
  for (const std::string& program : programs_) note[program] = Find(program)->changes.load();
  return note;
}

namespace {

utils::Status Refusal(const std::string& message) {
  CLOG(ERROR) << message;
  return utils::Status::FromGenericExcepshun(message);
}

}  // namespace

bool ProgramUploads::HasUploadFile(const std::string& program, const Upload& upload) const {
  // A lost upload's partial file is only its mark.
  return Exists(StagedProgramPath(program)) ||
         (!upload.lost && Exists(PartialUploadPath(program)));
}

std::vector<std::unique_lock<std::mutex>> ProgramUploads::LockAll() {
  std::vector<std::unique_lock<std::mutex>> locks;
  for (const std::string& program : programs_) {
    Upload* upload = Find(program);
    locks.emplace_back(upload->mutex);
    upload->had_file = HasUploadFile(program, *upload);
    upload->refused = upload->lost || upload->failed || upload->discarded || upload->taken ||
                      Exists(LostUploadPath(program)) || Exists(TakenWholePath(program)) ||
                      Exists(FailedUploadPath(program));
  }
  return locks;
}

void ProgramUploads::SetDiscarded(const std::string& program, Upload* upload, int mark_error) {
  upload->discarded = true;
  upload->discard_text =
      "The upload of " + program + " was discarded before this deploy; upload it again";
  if (mark_error != 0) {
    upload->discard_text += " (its mark " + LostUploadPath(program) +
                            " could not be made: " + ErrnoText(mark_error) + ")";
  }
  CLOG(INFO) << "The upload of " << program << " was discarded; a deploy that concerns "
             << program << " fails until it is uploaded again";
}

void ProgramUploads::KeepDiscarded(const std::string& program, Upload* upload, int mark_error) {
  // The kept file is only the discard's trace, as a lost upload's kept
  // partial is: no write continues it and no deploy takes it.
  upload->lost = true;
  upload->length = 0;
  SetDiscarded(program, upload, mark_error);
}

void ProgramUploads::TraceDiscard(const std::string& program, Upload* upload) {
  SetDiscarded(program, upload, 0);
  // The mark keeps the trace across a restart. Without room for it, the
  // taken-whole mark becomes it (a rename needs no inode; the lost upload
  // refuses the later writes the taken one did); without either the trace
  // lives in memory only.
  const std::string mark = LostUploadPath(program);
  int r = WriteMark(mark);
  if (r != 0 && Exists(TakenWholePath(program))) r = RenameMark(TakenWholePath(program), mark);
  if (r != 0) {
    CLOG(WARNING) << "Failed to mark the discarded upload " << mark << ": " << ErrnoText(r)
                  << "; a restart of boot_agent forgets the discard";
  }
}

void ProgramUploads::NoteDiscard(const std::string& program) {
  Upload* upload = Find(program);
  if (upload == nullptr) return;
  // A lost upload's kept partial that DiscardStagedProgram could not mark
  // is no upload of this run: it stays lost.
  const int kept = KeptDiscards::Take(program);
  if (!upload->had_file) return;
  if (kept != 0) {
    KeepDiscarded(program, upload, kept);
    return;
  }
  if (HasUploadFile(program, *upload)) return;
  TraceDiscard(program, upload);
}

utils::Status ProgramUploads::MarkTaken(const std::string& program, Upload* upload) {
  const std::string taken = TakenWholePath(program);
  const int r = WriteMark(taken);
  if (r != 0) {
    return Failure(r, "Cannot take the upload of " + program + " whole: its mark " + taken +
                          " could not be made: " + ErrnoText(r));
  }
  upload->taken = true;
  return utils::Status::OK();
}

utils::Status ProgramUploads::ReadyForDeploy(const std::string& program, const Note& note) {
  Upload* upload = Find(program);
  if (upload == nullptr) return utils::Status::OK();
  if (upload->discarded) return Refusal(upload->discard_text);
  if (ChangedSince(note, program, upload->changes.load())) {
    return Refusal("The upload of " + program + " changed while this deploy waited");
  }
  // A failure of this run says more than the lost-upload mark it may have
  // left for the next one.
  if (upload->failed) return Refusal(upload->failure);
  if (upload->lost || Exists(LostUploadPath(program)) || Exists(FailedUploadPath(program))) {
    return Refusal(LostText(program));
  }
  const std::string partial = PartialUploadPath(program);
  Descriptor fd;
  const int r = fd.Open(partial, O_WRONLY | O_NONBLOCK);
  if (r == -ENOENT) {
    // A staged upload that no length closed (closed by is_last_extent, or
    // staged before a restart) may be the head of an upload whose peer
    // marks every write as the last: the mark lets a later write of it
    // find that it was cut.
    if (upload->closed || !Exists(StagedProgramPath(program))) return utils::Status::OK();
    CLOG(INFO) << "The upload of " << program
               << " staged without whole_file_length is installed as it is";
    return MarkTaken(program, upload);
  }
  if (r != 0) return Failure(r, "Cannot open the upload of " + program + ": " + ErrnoText(r));
  const int64_t size = RegularFileSize(fd.get());
  if (size < 0) {
    return Failure(static_cast<int>(size),
                   "Cannot open the upload of " + program + ": " + ErrnoText(static_cast<int>(size)));
  }
  if (upload->length > 0 && size >= upload->length) {
    // Every byte came and was synced, but making the upload complete failed
    // at its rename: complete it now.
    utils::Status status = Complete(program, fd.get(), upload->length);
    if (status.ok()) {
      upload->closed = true;
      upload->length = 0;
    }
    return status;
  }
  if (upload->length > 0) {
    return Refusal("Upload of " + program + " is incomplete: " + std::to_string(size) + " of " +
                   std::to_string(upload->length) + " bytes");
  }
  if (size == 0) return Refusal("Upload of " + program + " is empty");
  // Nothing tells the uploader's own deploy from another peer's here: the
  // mark lets a later write of the upload find that it was cut.
  utils::Status status = MarkTaken(program, upload);
  if (!status.ok()) return status;
  CLOG(WARNING) << "No end mark (whole_file_length or is_last_extent) came for the upload of "
                << program << "; its " << size << " bytes written from offset 0 are taken whole";
  status = Complete(program, fd.get(), size);
  if (status.ok()) upload->closed = false;
  return status;
}

void ProgramUploads::DiscardUnconcerned(const std::string& program, const Note& note) {
  Upload* upload = Find(program);
  if (upload == nullptr) return;
  if (ChangedSince(note, program, upload->changes.load())) {
    CLOG(INFO) << "The upload of " << program << " changed while this deploy waited; kept";
    return;
  }
  upload->length = 0;
  // A lost upload's partial file is its mark and stays with it.
  const std::string partial = PartialUploadPath(program);
  const std::string staged = StagedProgramPath(program);
  if (!HasUploadFile(program, *upload)) return;
  // The trace is on the disk before the upload goes; without it the upload
  // stays, refused, so that a restart still finds it (lost).
  const std::string mark = LostUploadPath(program);
  const int r = WriteMark(mark);
  if (r != 0) {
    CLOG(WARNING) << "Failed to mark the discarded upload " << mark << ": " << ErrnoText(r)
                  << "; the upload is kept, and refused";
    KeepAsPartial(program);
    KeepDiscarded(program, upload, r);
  } else {
    SetDiscarded(program, upload, 0);
    if (upload->lost) {
      RemoveUploadFiles({staged});
    } else {
      RemoveUploadFiles({partial, staged});
    }
  }
  upload->changes.fetch_add(1);
}

void ProgramUploads::Forget(const std::string& program) {
  Upload* upload = Find(program);
  if (upload == nullptr) return;
  // Only a discard by this whole write or removal counts from here.
  const bool was_discarded = upload->discarded;
  upload->discarded = false;
  NoteDiscard(program);
  // A partial file left is a lost upload's kept partial, or the upload this
  // discard could not mark: either stays refused.
  if (Exists(PartialUploadPath(program))) return;
  const std::string mark = LostUploadPath(program);
  const std::string taken = TakenWholePath(program);
  upload->length = 0;
  if (upload->failed || Exists(FailedUploadPath(program))) {
    // Writes of the upload failed already (cut, lost, or their bytes
    // missing): what the peer sent is gone whatever was written whole, so
    // its failure stays, and so does every deploy's refusal, after a
    // restart too (the failed-upload mark, which outlasts whole writes).
    MarkFailed(program);
    return;
  }
  // An upload that was refused (lost, discarded, taken whole) is
  // superseded, but a later write of it must still fail, as one that was
  // cut: its refusal moves to the taken-whole mark, which refuses no
  // deploy by itself. DiscardStagedProgram marked what it found; a lost
  // upload's kept partial is no upload of this run, and the whole write or
  // removal supersedes it.
  if (upload->refused) {
    int r = -ENOENT;
    if (!upload->discarded && Exists(mark)) r = RenameMark(mark, taken);
    if (r != 0) r = WriteMark(taken);
    if (r != 0) {
      // No mark can refuse the later writes: the upload is not superseded,
      // and every deploy that concerns the program stays refused.
      CLOG(WARNING) << "Failed to mark the superseded upload " << taken << ": " << ErrnoText(r)
                    << "; the upload of " << program << " stays refused";
      upload->discarded = upload->discarded || was_discarded;
      return;
    }
    upload->failed = false;
    upload->taken = true;
    upload->lost = !upload->discarded && Exists(mark);
    return;
  }
  if (!upload->discarded && Exists(mark)) {
    const int r = RemoveIfPresent(mark);
    if (r != 0) CLOG(WARNING) << "Failed to delete " << mark << ": " << ErrnoText(r);
  }
  upload->failed = false;
  upload->taken = false;
  upload->lost = !upload->discarded && Exists(mark);
}

void ProgramUploads::DiscardUnfinishedUploads() {
  for (const std::string& program : programs_) {
    Upload* upload = Find(program);
    std::lock_guard<std::mutex> lock(upload->mutex);
    const std::string partial = PartialUploadPath(program);
    const std::string mark = LostUploadPath(program);
    // An upload an earlier run found lost, or whose writes failed, stays
    // lost.
    if (Exists(mark) || Exists(FailedUploadPath(program))) upload->lost = true;
    if (!Exists(partial)) continue;
    // The loss is remembered, in memory at once and on the disk before the
    // bytes go, so that no deploy takes the program's old file for it.
    upload->lost = true;
    upload->changes.fetch_add(1);
    CLOG(WARNING) << "The upload of " << program
                  << " was unfinished when boot_agent ended; it is lost and must be sent again";
    int r = WriteMark(mark);
    if (r != 0) {
      // Without a mark the partial file is the mark: a later start-up
      // tries again.
      CLOG(WARNING) << "Failed to mark the lost upload " << mark << ": " << ErrnoText(r)
                    << "; the unfinished upload " << partial << " is kept as its mark";
      continue;
    }
    r = RemoveIfPresent(partial);
    if (r != 0) {
      CLOG(WARNING) << "Failed to delete unfinished upload " << partial << ": " << ErrnoText(r);
    }
  }
}

}  // namespace vxa
