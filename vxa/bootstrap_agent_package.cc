/*
 * Tracks uploads of a package and its upgrader in a mutex-guarded list, newest first, where the
 * state of an upload decides whether writes for its names are accepted or refused. Load fills the
 * list from the on-disk record with lost uploads, so that a restart still recognises their names.
 * Prepare checks the two names, retires the uploads that share them, rewrites the record and then
 * has Start create a partial file for each name. Write matches a request to an upload by directory
 * identity and last name, and WriteLocked validates the extents before sending them through the
 * held descriptor. When the last missing byte is in, Complete syncs the partial file and renames
 * it to its final name.
 */
#include "vxa/bootstrap_agent_package.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <gflags/gflags.h>

#include "platform/os.h"
#include "utils/file_rewrite.h"
#include "utils/filesystem.h"
#include "utils/log.h"
#include "utils/stringutils.h"
#include "vxa/backup_agent_utils.h"
#include "vxa/bootstrap_agent_upload_files.h"
#include "vxa/dependencies.h"

DEFINE_int32(package_upload_idle_secs, 300,
             "Seconds without a write after which a package upload in progress may be taken "
             "over by another prepareDeployVxaPackage of its names");

namespace vxa {

namespace {

using upload_files::Descriptor;
using upload_files::ErrnoText;
using upload_files::RegularFileSize;
using upload_files::RemoveIfPresent;

// Leaves room for the largest record RecordText can produce: 64 uploads of two paths, each at most
// 4096 bytes on Linux plus a short prefix, come to about 528 KB, below this 1 MiB.
constexpr int64_t kMaxRecordBytes = 1 << 20;
// Prepare and ParseFile share this bound, so a path that was accepted for the record is not
// refused for its size when it is read back.
constexpr size_t kMaxPathBytes = PATH_MAX;

// Takes a negated errno and joins logging with building the status, so a refusal cannot be
// returned without leaving a log line.
utils::Status Failure(int err, const std::string& message) {
  CLOG(ERROR) << message;
  return utils::Status::FromErrnoExcepshun(err, message);
}

// The full-path form, for log texts and for Load, which holds no directory descriptor. It must
// agree with PartialName: "/opt/pkg.bin" gives "/opt/.pkg.bin.partial" here and ".pkg.bin.partial"
// there.
std::string PartialOf(const std::string& path) { return upload_files::Beside(path, ".partial"); }

std::string PartialName(const std::string& name) { return "." + name + ".partial"; }

// The last name of path as the walk takes it (trailing "/" dropped).
std::string LastName(const std::string& path) {
  const std::string stripped = utils::filesystem::StripTrailingSlashes(path);
  const size_t slash = stripped.rfind('/');
  return slash == std::string::npos ? stripped : stripped.substr(slash + 1);
}

using Posix = std::shared_ptr<::filesystem::PosixInterface>;

Posix PosixLayer() { return Dependencies::Get()->fs->GetPosix(); }

// Falls back to -EIO so that a failed call which left errno at 0 is not mistaken for success by
// callers that test for 0.
int Errno() { return errno > 0 ? -errno : -EIO; }

// Syncs the directory whose (O_PATH) descriptor is dir.
int SyncDirectoryAt(const Posix& posix, int dir) {
  // fsync does not work on an O_PATH descriptor, so "." is opened through it to get a readable
  // descriptor of the same directory without walking a path again.
  utils::UniqueFd fd(posix->openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY, 0));
  if (fd.get() < 0) return Errno();
  return posix->fsync(fd.get()) == 0 ? 0 : Errno();
}

// One file of a record line: "<length> <bytes>:<path>", from text at *at.
bool ParseFile(const std::string& text, size_t* at, int64_t* length, std::string* path) {
  // Reads decimal digits up to the character end and moves *at past it; on failure *at stays put.
  // An empty number, a sign or another non-digit is refused.
  const auto number = [&](int64_t* value, char end) {
    const size_t stop = text.find(end, *at);
    // At most 18 digits keeps v below 10^18, so the multiplication below cannot overflow an
    // int64_t.
    if (stop == std::string::npos || stop == *at || stop - *at > 18) return false;
    int64_t v = 0;
    for (size_t i = *at; i < stop; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *value = v;
    *at = stop + 1;
    return true;
  };
  int64_t bytes = 0;
  if (!number(length, ' ') || !number(&bytes, ':')) return false;
  // *at is at most text.size() here, since number leaves it just after a character it found, so
  // the subtraction cannot wrap. A count larger than the remaining text means a cut-off record.
  if (bytes == 0 || static_cast<size_t>(bytes) > kMaxPathBytes ||
      static_cast<size_t>(bytes) > text.size() - *at) {
    return false;
  }
  *path = text.substr(*at, static_cast<size_t>(bytes));
  *at += static_cast<size_t>(bytes);
  return true;
}

// Reads the record at path, bounded: 0 or the negated errno (-EFBIG for a
// record past its bound).
int ReadRecord(const std::string& path, std::string* text) {
  Descriptor fd;
  // O_NONBLOCK keeps the open from hanging if a FIFO is at the path; RegularFileSize then refuses
  // anything that is not a regular file.
  int r = fd.Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (r != 0) return r;
  const int64_t size = RegularFileSize(fd.get());
  if (size < 0) return static_cast<int>(size);
  if (size > kMaxRecordBytes) return -EFBIG;
  text->assign(static_cast<size_t>(size), '\0');
  size_t got = 0;
  const auto posix = Dependencies::Get()->fs->GetPosix();
  while (got < text->size()) {
    const int64_t n = posix->read(fd.get(), &(*text)[got], text->size() - got);
    if (n < 0) return -errno;
    // End of file before the expected size means the file shrank after its size was taken; the
    // resize below drops the zero bytes that were never filled.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text->resize(got);
  return 0;
}

}  // namespace

PackageUploads::PackageUploads(std::string record_path) : record_path_(std::move(record_path)) {}

std::string PackageUploadFlagsError() {
  if (FLAGS_package_upload_idle_secs > 0) return "";
  return "Flag package_upload_idle_secs: " + std::to_string(FLAGS_package_upload_idle_secs) +
         " is not a number of seconds above 0 (0 would let any prepare take over an upload in "
         "progress at once)";
}

namespace {

// The name path's last name is in: its directory's device and inode, with
// the directory walked in *parent.
template <typename KeyT>
int KeyOf(const std::string& path, const Posix& posix, utils::WalkedParent* parent, KeyT* key) {
  // The walked parent is left to the caller, whose later calls relative to parent->dir() then act
  // in the very directory the key describes. On failure *key is not touched.
  int r = parent->Resolve(path, posix);
  struct stat st;
  if (r == 0 && posix->fstat(parent->dir(), &st) != 0) r = Errno();
  if (r != 0) return r;
  key->known = true;
  key->dev = st.st_dev;
  key->ino = st.st_ino;
  key->name = parent->name();
  return 0;
}

}  // namespace

PackageUploads::Upload* PackageUploads::Find(const Key& key, const std::string& normalized,
                                             File** file) {
  // Newest first matters: a name may also stand in older, replaced uploads, and the first match
  // must be the one that currently answers for it. *file is set only on a match.
  for (Upload& upload : uploads_) {
    for (File& f : upload.files) {
      if (f.Names(key, normalized)) {
        *file = &f;
        return &upload;
      }
    }
  }
  return nullptr;
}

void PackageUploads::Load() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  const int r = ReadRecord(record_path_, &text);
  // No record is the normal case before the first prepare, so it is not logged.
  if (r == -ENOENT) return;
  if (r != 0) {
    CLOG(WARNING) << "Cannot read the package upload record " << record_path_ << ": "
                  << ErrnoText(r) << "; no earlier package upload is known";
    return;
  }
  const Posix posix = PosixLayer();
  size_t at = 0;
  while (at < text.size() && uploads_.size() < kMaxPreparedUploads) {
    Upload upload;
    // No descriptor survives a restart, so a recorded upload cannot be continued; kLost makes
    // WriteLocked refuse its names until they are prepared again.
    upload.state = State::kLost;
    upload.id = next_id_++;
    bool ok = true;
    for (int i = 0; i < 2 && ok; ++i) {
      File& file = upload.files[i];
      // The first file must be followed by a space and the second by a newline, so a line cut off
      // before its newline does not count as an upload.
      ok = ParseFile(text, &at, &file.length, &file.path) && at < text.size() &&
           text[at] == (i == 0 ? ' ' : '\n');
      ++at;
      file.normalized = utils::filesystem::NormalizePath(file.path);
    }
    // Reading stops at the first damaged line, because the start of the next one can no longer be
    // trusted; the whole lines before it are kept.
    if (!ok) {
      CLOG(WARNING) << "The package upload record " << record_path_
                    << " is not whole past its first " << uploads_.size() << " uploads";
      break;
    }
    for (File& file : upload.files) {
      utils::WalkedParent parent;
      // A directory that cannot be walked now leaves the key unknown, and File::Names then
      // compares the normalized path text instead.
      if (KeyOf(file.path, posix, &parent, &file.key) != 0) file.key = Key();
    }
    uploads_.push_back(std::move(upload));
  }
  // A failed removal is only logged: the names are refused as lost either way, and Start unlinks a
  // leftover partial file before it makes its own.
  for (const Upload& upload : uploads_) {
    for (const File& file : upload.files) {
      const std::string partial = PartialOf(file.path);
      const int removed = RemoveIfPresent(partial);
      if (removed != 0) {
        CLOG(WARNING) << "Failed to delete the unfinished package upload " << partial << ": "
                      << ErrnoText(removed);
      }
    }
  }
  if (!uploads_.empty()) {
    CLOG(INFO) << "Package uploads an earlier boot_agent prepared: " << uploads_.size()
               << "; writes for their names are refused until they are prepared again";
  }
}

// Writes uploads of every state, newest first, the order in which Load appends them. Replaced and
// failed uploads are included, so their names are still known after a restart.
std::string PackageUploads::RecordText() const {
  std::string text;
  for (const Upload& upload : uploads_) {
    for (int i = 0; i < 2; ++i) {
      const File& file = upload.files[i];
      // A 1500-byte file /opt/pkg.bin becomes "1500 12:/opt/pkg.bin". The byte count before the
      // path lets the path itself contain spaces, colons or newlines.
      text += std::to_string(file.length) + " " + std::to_string(file.path.size()) + ":" +
              file.path + (i == 0 ? " " : "\n");
    }
  }
  return text;
}

int PackageUploads::CheckPartial(const File& file, int dir) const {
  const Posix posix = PosixLayer();
  struct stat st;
  // Without AT_SYMLINK_NOFOLLOW a link put at the partial name and pointing to the real file would
  // pass as that file.
  if (posix->fstatat(dir, PartialName(file.key.name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Errno();
  }
  // The open descriptor keeps the inode in use, so its number cannot be given to another file and
  // equal device and inode mean the same object. Call this before the descriptor is closed.
  return st.st_dev == file.made_dev && st.st_ino == file.made_ino ? 0 : -ESTALE;
}

void PackageUploads::Release(Upload* upload, bool remove) {
  const Posix posix = PosixLayer();
  for (File& file : upload->files) {
    // A whole file has given up its descriptor, so it is skipped and stays at its final name. This
    // also makes a second Release of the same upload harmless.
    if (file.fd.get() < 0) continue;
    utils::WalkedParent parent;
    Key key;
    // The directory is walked anew because the upload keeps no descriptor of it. The unlink
    // happens only if the path still leads to the directory of the prepare and the partial name
    // still holds the file this upload made.
    if (remove && KeyOf(file.path, posix, &parent, &key) == 0 && key == file.key &&
        CheckPartial(file, parent.dir()) == 0) {
      posix->unlinkat(parent.dir(), PartialName(file.key.name).c_str(), 0);
    }
    file.fd.reset();
  }
}

// Runs under the mutex after the record is written, with dir being the parent descriptor walked by
// Prepare. On failure the caller must Release the upload, as a partial file may already exist.
utils::Status PackageUploads::Start(Upload* upload, File* file, int dir) {
  const Posix posix = PosixLayer();
  const std::string& name = file->key.name;
  // What is at the final name is not this upload's: a whole file is there
  // only once every byte of it came.
  int r = posix->unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : Errno();
  if (r != 0) {
    CLOG(ERROR) << "Cannot clear " << file->path << " for its upload: " << ErrnoText(r);
    return utils::Status::FromErrnoExcepshun(-1, "Failed to create " + file->path);
  }
  // A partial file left by an earlier upload would make the O_EXCL open below fail, so it goes
  // first; its absence is fine.
  const std::string partial = PartialName(name);
  r = posix->unlinkat(dir, partial.c_str(), 0) == 0 || errno == ENOENT ? 0 : Errno();
  if (r == 0) {
    // O_EXCL guarantees a newly made file rather than one placed there beforehand. Mode 0600 holds
    // until Complete sets the final mode.
    file->fd.reset(posix->openat(
        dir, partial.c_str(),
        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (file->fd.get() < 0) r = Errno();
  }
  struct stat st;
  if (r == 0 && posix->fstat(file->fd.get(), &st) != 0) r = Errno();
  if (r != 0) {
    file->fd.reset();
    CLOG(ERROR) << "Cannot create " << PartialOf(file->path) << ": " << ErrnoText(r);
    return utils::Status::FromErrnoExcepshun(-1, "Failed to create " + file->path);
  }
  // The identity is taken from the descriptor, not the name, so it describes what was really
  // opened; CheckPartial compares against it later.
  file->made_dev = st.st_dev;
  file->made_ino = st.st_ino;
  // Reserving space is best effort and a failure does not stop the upload. Success already gives
  // the file its full size, so progress must be judged by File::end, never by the file size. Zero
  // is skipped because fallocate rejects it.
  if (file->length > 0 && posix->fallocate(file->fd.get(), 0, 0, file->length) != 0) {
    CLOG(ERROR) << "Failed to pre allocate " << file->path;
  }
  // Makes both the removal of the old final file and the new partial name durable before writes
  // are accepted.
  r = SyncDirectoryAt(posix, dir);
  if (r != 0) return Failure(r, "Failed to create " + file->path + ": " + ErrnoText(r));
  // An empty file has no bytes to wait for, so no write would ever complete it; it is completed at
  // once.
  return file->length == 0 ? Complete(upload, file, dir) : utils::Status::OK();
}

utils::Status PackageUploads::Prepare(const PrepareDeployVxaPackageRequest& request) {
  const std::string paths[2] = {request.dest_temp_dir + request.dest_package_name,
                                request.dest_temp_dir + request.dest_upgrader_name};
  const int64_t lengths[2] = {request.dest_package_len, request.dest_upgrader_len};
  // Built as a local and added to uploads_ only after the checks and the takeover, so an early
  // return leaves the list as it was.
  Upload upload;
  for (int i = 0; i < 2; ++i) {
    if (lengths[i] < 0) {
      return Failure(-EINVAL, "Negative length " + std::to_string(lengths[i]) + " for " + paths[i]);
    }
    if (paths[i].size() > kMaxPathBytes) {
      return Failure(-ENAMETOOLONG, "The name " + paths[i].substr(0, 200) + "... is too long");
    }
    upload.files[i].path = paths[i];
    upload.files[i].normalized = utils::filesystem::NormalizePath(paths[i]);
    upload.files[i].length = lengths[i];
  }
  // With an empty name the path would be the directory text alone: "/opt/tmp" would be taken as a
  // file tmp in /opt.
  if (request.dest_package_name.empty() || request.dest_upgrader_name.empty()) {
    return Failure(-EINVAL, "The package upload names no package or no upgrader file in " +
                                utils::ShowControlBytes(request.dest_temp_dir, 512));
  }

  // Held to the end, so no write can slip in between the idle check, the takeover and the creation
  // of the new files.
  std::lock_guard<std::mutex> lock(mutex_);
  const Posix posix = PosixLayer();
  // Kept open until the Start calls below, which then work in these directories even if a path
  // leads elsewhere by then.
  utils::WalkedParent parents[2];
  for (int i = 0; i < 2; ++i) {
    File& file = upload.files[i];
    std::string why;
    int r = upload_files::RootOnlyParent(file.path, posix, &parents[i], &why);
    if (r == -EPERM) {
      return Failure(r, "The package directory of " + utils::ShowControlBytes(file.path, 512) +
                            " may be changed by another user: " + why);
    }
    if (r == 0) r = KeyOf(file.path, posix, &parents[i], &file.key);
    if (r != 0) {
      return Failure(r, "Cannot reach the package directory of " +
                            utils::ShowControlBytes(file.path, 512) + ": " + ErrnoText(r));
    }
    // path.back() is valid because empty names were refused above. A trailing "/" has to be caught
    // here, since the walk drops it and would accept "pkg/" as pkg.
    if (file.key.name == "." || file.key.name == ".." || file.path.back() == '/') {
      return Failure(-EINVAL, "The package upload's name " +
                                  utils::ShowControlBytes(file.path, 512) + " is no file name");
    }
  }
  // Comparing keys rather than text also catches two spellings of one file, such as "a" and "./a"
  // in the same directory.
  if (upload.files[0].key == upload.files[1].key) {
    return Failure(-EINVAL, "The package and its upgrader name the same file " + paths[0]);
  }

  const auto now = std::chrono::steady_clock::now();
  const auto idle = std::chrono::seconds(std::max(0, FLAGS_package_upload_idle_secs));
  // Matches are collected first and changed only after the loop, so one busy upload fails the
  // prepare without having disturbed another. Two different uploads can match, one by each name.
  std::vector<Upload*> replaced;
  for (Upload& other : uploads_) {
    const bool shares = std::any_of(std::begin(other.files), std::end(other.files),
                                    [&](const File& f) {
                                      return f.Names(upload.files[0].key, upload.files[0].normalized) ||
                                             f.Names(upload.files[1].key, upload.files[1].normalized);
                                    });
    if (!shares) continue;
    // One whole file is not enough: the upload counts as in progress until both are. Lost,
    // refused, replaced and unprepared uploads can be taken over without a wait.
    const bool in_progress = other.state == State::kUploading &&
                             !(other.files[0].whole && other.files[1].whole);
    // With an idle time of 300 s, a last write 120 s ago gives -EBUSY, while one exactly 300 s ago
    // lets the prepare go on.
    if (in_progress && now - other.active < idle) {
      const auto quiet =
          std::chrono::duration_cast<std::chrono::seconds>(now - other.active).count();
      return Failure(-EBUSY, "The package upload of " + other.files[0].path + " and " +
                                 other.files[1].path + " is in progress (its last write " +
                                 std::to_string(quiet) + " s ago); it may be prepared again " +
                                 "once it has had no write for " +
                                 std::to_string(idle.count()) + " s");
    }
    replaced.push_back(&other);
  }
  // The uploads it replaces are idle, whole or gone: their unfinished files
  // go with their descriptors, and their names now answer as the new
  // upload's.
  for (Upload* other : replaced) {
    // Must come before the new upload's Start, while the partial names still belong to the old
    // one. The takeover is final: a later failure in this prepare does not bring the old upload
    // back.
    Release(other, true);
    if (other->state == State::kUploading) {
      CLOG(WARNING) << "The package upload of " << other->files[0].path << " and "
                    << other->files[1].path << " by " << other->owner.Text()
                    << " is taken over by a new prepare";
    }
    other->state = State::kReplaced;
  }
  upload.active = now;
  upload.id = next_id_++;
  upload.owner = utils::thrift::CurrentPeer();
  // The front position lets Find meet this upload before older ones with the same names. The trim
  // that follows drops the oldest entries, whose UniqueFd members close their descriptors.
  uploads_.push_front(std::move(upload));
  while (uploads_.size() > kMaxPreparedUploads) uploads_.pop_back();
  Upload& added = uploads_.front();

  // The names are on the disk before anything at them is removed, so that a
  // restart still refuses the writes of this upload.
  utils::filesystem::RewriteOptions options;
  options.mode = 0600;
  const int r = utils::filesystem::RewriteFile(record_path_, RecordText(), options,
                                               Dependencies::Get()->fs.get());
  if (r != 0) {
    // The failed upload stays in the list on purpose: Find still returns it and writes for its
    // names are refused, instead of passing as ordinary writes.
    added.state = State::kUnprepared;
    return Failure(r, "Failed to record the package upload in " + record_path_ + ": " +
                          ErrnoText(r));
  }
  for (int i = 0; i < 2; ++i) {
    utils::Status s = Start(&added, &added.files[i], parents[i].dir());
    if (!s.ok()) {
      // If the second file fails, the first may already have its partial file and descriptor; both
      // are cleaned up here.
      Release(&added, true);
      added.state = State::kUnprepared;
      return s;
    }
  }
  CLOG(INFO) << "Package upload " << added.id << " prepared by " << added.owner.Text() << ": "
             << added.files[0].path << " (" << added.files[0].length << " bytes) and "
             << added.files[1].path << " (" << added.files[1].length << " bytes)";
  return utils::Status::OK();
}

bool PackageUploads::Write(const WriteRequest& request, std::shared_ptr<metrics::Timer> timer,
                           utils::Status* status) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (uploads_.empty()) return false;
  // Only a path whose last name is one a prepared file has is walked: an
  // ordinary write of another file costs no walk from "/".
  const std::string last = LastName(request.file_path);
  // Compares text only, so it may let through a file of the same name in another directory; the
  // key comparison in Find settles that.
  const bool may_name = std::any_of(uploads_.begin(), uploads_.end(), [&](const Upload& u) {
    return std::any_of(std::begin(u.files), std::end(u.files),
                       [&](const File& f) { return LastName(f.path) == last; });
  });
  if (!may_name) return false;
  const std::string named = utils::filesystem::NormalizePath(request.file_path);
  utils::WalkedParent parent;
  Key key;
  // With an unknown key a request can still match a file whose own key is unknown, through the
  // normalized path.
  if (KeyOf(request.file_path, PosixLayer(), &parent, &key) != 0) key = Key();
  File* file = nullptr;
  Upload* upload = Find(key, named, &file);
  if (upload == nullptr) return false;
  *status = WriteLocked(upload, file, parent, request, std::move(timer));
  return true;
}

utils::Status PackageUploads::WriteLocked(Upload* upload, File* file,
                                          const utils::WalkedParent& parent,
                                          const WriteRequest& request,
                                          std::shared_ptr<metrics::Timer> timer) {
  const std::string prefix = "The package upload of " + file->path;
  // The caller holds the mutex. The state is tested first because outside kUploading there is no
  // descriptor to write through.
  switch (upload->state) {
    case State::kLost:
      return Failure(-ENOENT, prefix + " was lost when boot_agent restarted; prepare it again");
    case State::kReplaced:
      return Failure(-ENOENT, prefix + " was taken over by another prepare; prepare it again");
    case State::kUnprepared:
      return Failure(-ENOENT, prefix + " was not prepared; prepare it again");
    case State::kRefused:
      return Failure(-ENOENT, prefix + " was refused, as its partial file was replaced; " +
                                  "prepare it again");
    case State::kUploading:
      break;
  }
  const utils::thrift::PeerIdentity& peer = utils::thrift::CurrentPeer();
  // Tested before active is updated, so writes from another peer cannot keep an upload from going
  // idle.
  if (peer != upload->owner) {
    return Failure(-EPERM, prefix + " belongs to the peer that prepared it, " +
                               upload->owner.Text() + "; this write came from " + peer.Text());
  }
  if (file->whole) return Failure(-EEXIST, prefix + " is whole; prepare it again to send it anew");
  // Also counts when the extents are refused below: the owner is evidently still at work, so the
  // idle time starts over.
  upload->active = std::chrono::steady_clock::now();
  // A local copy runs through the extents first, so that a bad one is found before anything is
  // written. With 100 bytes in, extents 100+50 and 120+100 pass and give end 220; a next one at
  // 221 would leave a gap and is refused.
  int64_t end = file->end;
  for (const utils::FileExtent& extent : request.extents_data) {
    const int64_t length = std::max<int64_t>(0, extent.uncompressed_length);
    if (extent.offset < 0 || extent.offset > end) {
      return Failure(-EINVAL, "Extent at offset " + std::to_string(extent.offset) + " of " +
                                  request.file_path + " starts beyond the " +
                                  std::to_string(end) + " bytes uploaded");
    }
    // Subtracting instead of adding avoids overflow. The offset is at most end, which never passes
    // the declared length, so the right side is not negative: for 300 declared bytes, 60 at offset
    // 250 exceed the 50 left.
    if (length > file->length - extent.offset) {
      return Failure(-EINVAL, "Extent at offset " + std::to_string(extent.offset) + " of " +
                                  request.file_path + " ends past its declared length " +
                                  std::to_string(file->length));
    }
    // The maximum keeps a rewrite of earlier bytes from moving end backwards.
    end = std::max(end, extent.offset + length);
  }
  const int r = CheckPartial(*file, parent.dir());
  if (r != 0) {
    upload->state = State::kRefused;
    // Closes the descriptors without unlinking, as what is now at the partial name is not this
    // upload's file.
    Release(upload, false);
    return Failure(-ESTALE, "The partial file of " + file->path + " was replaced (" +
                                ErrnoText(r) + "); the upload is refused, prepare it again");
  }
  utils::Status status = BackupAgentUtils::WriteExtents(
      nullptr, file->fd.get(), request.file_path, true, request.extents_data, std::move(timer),
      Dependencies::Get()->fs, nullptr);
  if (!status.ok()) return status;
  // Advanced only after the write succeeded, so after a failure the peer can send the same extents
  // again.
  file->end = end;
  // If Complete failed before the rename, end already equals the length, and the next accepted
  // write for the file tries the completion again.
  return file->end >= file->length ? Complete(upload, file, parent.dir()) : utils::Status::OK();
}

utils::Status PackageUploads::Complete(Upload* upload, File* file, int dir) {
  const auto& fs = Dependencies::Get()->fs;
  const Posix posix = fs->GetPosix();
  const int fd = file->fd.get();
  // Sets exactly the declared size, whatever the preallocation did. This and the next steps use
  // the descriptor, so they cannot touch another file, and the sync comes before the rename so
  // that a crash cannot leave unsynced bytes at the final name.
  int r = fs->FTruncate(fd, file->length);
  // Owner first: a change of owner clears set-id bits of the mode.
  if (r == 0 && posix->fchown(fd, ::geteuid(), ::getegid()) != 0) r = Errno();
  if (r == 0 && posix->fchmod(fd, 0755) != 0) r = Errno();
  if (r == 0) r = fs->Sync(fd, PartialOf(file->path));
  if (r != 0) {
    return Failure(r, "Failed to complete the package upload of " + file->path + ": " +
                          ErrnoText(r));
  }
  // What the descriptor holds is what goes to the final name: a directory
  // only root can change keeps the partial name between this check and the
  // rename.
  r = CheckPartial(*file, dir);
  if (r != 0) {
    upload->state = State::kRefused;
    Release(upload, false);
    return Failure(-ESTALE, "The partial file of " + file->path + " was replaced (" +
                                ErrnoText(r) + "); the upload is refused, prepare it again");
  }
  // Both names are relative to one directory descriptor, so the rename stays in that directory and
  // is atomic: a reader finds either no new file or the whole one.
  if (posix->renameat(dir, PartialName(file->key.name).c_str(), dir, file->key.name.c_str()) !=
      0) {
    r = Errno();
    return Failure(r, "Failed to complete the package upload of " + file->path + ": " +
                          ErrnoText(r));
  }
  // Every byte is synced at the final name: the file is whole, whatever
  // the directory's sync says.
  file->whole = true;
  // From here Release skips this file, so a later takeover does not treat it as unfinished.
  file->fd.reset();
  // A failure is reported although the file is already whole; a repeated write is then answered
  // with -EEXIST.
  r = SyncDirectoryAt(posix, dir);
  if (r != 0) {
    return Failure(r, "Failed to complete the package upload of " + file->path + ": " +
                          ErrnoText(r));
  }
  CLOG(INFO) << "Package upload of " << file->path << " complete: " << file->length << " bytes";
  return utils::Status::OK();
}

}  // namespace vxa
