/*
 * Keeps the catalogue of backups as a text file of JSON members, each chunk ending in a comma and
 * without the outer braces, so that a new entry can be added by a plain append. Load wraps the
 * text in braces and parses it into document_, which the queries walk and RemoveFile and
 * AddSnapshotEntry change; nothing reaches the disk until Store appends or rewrites. A tail that
 * does not parse is split off and saved to a backup copy before the file is rewritten or appended
 * to. Writers hold MetadataLock from before the load until after the store, as neither Load nor
 * Store takes it.
 */
#include "hana_backint_legacy/metadata_handler.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <map>

#include "hana_backint_legacy/backint_log.h"
#include "hana_backint_legacy/file_util.h"
#include "hana_backint_legacy/utils.h"
#include "utils/stringutils.h"

namespace sap {

using backint::requests::FileData;

namespace {

// The scanner does not count a top-level member of this name as an entry. ReadableEntries and
// EntryFiles make the same exception through snapshot_time_key_, so the counts agree only while
// both names are equal.
constexpr char kSnapshotTimeKey[] = "snapshot_time";

// Goes by the stored length, because a JSON string may contain a NUL. It serves string values as
// well as member names; the argument must be a string.
std::string KeyOf(const rapidjson::Value& name) {
  return std::string(name.GetString(), name.GetStringLength());
}

// The length is compared first, so "12" does not match "123" although its bytes are a prefix.
bool KeyIs(const rapidjson::Value& name, const std::string& key) {
  return name.GetStringLength() == key.size() &&
         std::memcmp(name.GetString(), key.data(), key.size()) == 0;
}

template <size_t N>
bool KeyIs(const rapidjson::Value& name, const char (&key)[N]) {
  // N includes the literal's NUL: for "time" N is 5 and 4 bytes are compared. Literals choose this
  // overload, which spares building a std::string for each member visited.
  return name.GetStringLength() == N - 1 && std::memcmp(name.GetString(), key, N - 1) == 0;
}

rapidjson::Value::ConstMemberIterator FindIn(const rapidjson::Value& object,
                                             const std::string& key) {
  // The name only refers to key's bytes, which is enough for a lookup. FindMember gives the first
  // member of that name, or MemberEnd, and needs object to be a JSON object.
  const rapidjson::Value name(
      rapidjson::StringRef(key.data(), static_cast<rapidjson::SizeType>(key.size())));
  return object.FindMember(name);
}

// A blocking flock gives EINTR when a signal handler interrupts the wait; that is no refusal, so
// it is asked again. On any other failure errno is left for the caller to read.
int FlockRetrying(int fd, int operation) {
  int rc;
  do {
    rc = flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

namespace internal {

// Makes one JSON object of the file's text: trailing blanks and one comma go, then the braces are
// put around it, so "a":{}, becomes {"a":{}}. Text that is blank or just a comma gives false and
// stays as it was. A second trailing comma is kept and makes the parse fail.
bool WrapMetadataText(std::string* text) {
  size_t end = text->size();
  while (end > 0 && std::isspace(static_cast<unsigned char>((*text)[end - 1]))) --end;
  if (end > 0 && (*text)[end - 1] == ',') --end;
  // Leading blanks are counted only to detect an empty text, not removed: byte i of the file stays
  // at offset i + 1 of the wrapped text.
  size_t begin = 0;
  while (begin < end && std::isspace(static_cast<unsigned char>((*text)[begin]))) ++begin;
  if (begin == end) return false;
  text->resize(end);
  // Together with the room ReadMetadataFile reserves, this keeps the two added braces from moving
  // a large text to a new buffer.
  text->reserve(end + 2);
  text->insert(text->begin(), '{');
  text->push_back('}');
  return true;
}

namespace {

// A string stream that the parser reads in place. rapidjson's own string
// stream lets the parser read numbers and strings through a copy of it and
// tell the stream where it got to only afterwards (its StreamTraits ask for
// that copy; a class of its own has the default traits, which do not), so
// the handler, asking the stream where a value ended, would be told where it
// began.
class TextStream : public rapidjson::StringStream {
 public:
  using rapidjson::StringStream::StringStream;
};

// Builds the document from the parser's events, refuses numbers the writer
// could not write back (not finite), and notes where each whole top-level
// member of the wrapped text ends.
template <typename Stream>
class ScanningHandler {
 public:
  // limit: the offset of the closing brace that wrapping added; a member
  // that needed it to end is not whole.
  ScanningHandler(rapidjson::Document* document, const Stream* stream, size_t limit,
                  MetadataScan* scan)
      : d_(document), stream_(stream), limit_(limit), scan_(scan) {}

  // Scalar events go to the document first and then to Value, which notes where they ended. A
  // false from any event makes the parser stop with an error.
  bool Null() { return Value(d_->Null()); }
  bool Bool(bool b) { return Value(d_->Bool(b)); }
  bool Int(int i) { return Value(d_->Int(i)); }
  bool Uint(unsigned u) { return Value(d_->Uint(u)); }
  bool Int64(int64_t i) { return Value(d_->Int64(i)); }
  bool Uint64(uint64_t u) { return Value(d_->Uint64(u)); }
  bool Double(double x) { return std::isfinite(x) && Value(d_->Double(x)); }
  // The parser raises this event only when asked to deliver numbers as strings, which the flags
  // used below do not do; the handler interface still needs it.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) {
    return Value(d_->RawNumber(s, n, copy));
  }
  bool String(const char* s, rapidjson::SizeType n, bool copy) {
    return Value(d_->String(s, n, copy));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) {
    // Depth 1 is the inside of the root object. Names further down leave entry_ alone, so it still
    // describes the top-level member when that member's closing bracket arrives, possibly many
    // keys later.
    if (depth_ == 1) {
      entry_ = !(n == sizeof(kSnapshotTimeKey) - 1 &&
                 std::memcmp(s, kSnapshotTimeKey, sizeof(kSnapshotTimeKey) - 1) == 0);
    }
    return d_->Key(s, n, copy);
  }
  bool StartObject() {
    // The root object is level 1. The parser itself works without recursion, but writing the
    // document in Store recurses once per level, so the depth is bounded here, before such a
    // document can be built.
    if (++depth_ > kMaxMetadataDepth) return false;
    return d_->StartObject();
  }
  bool EndObject(rapidjson::SizeType n) {
    // Lowered before Value is called, so that an object closing as a top-level member is seen at
    // depth 1, while the root's own end is seen at depth 0 and not recorded.
    --depth_;
    return Value(d_->EndObject(n), '}');
  }
  bool StartArray() {
    if (++depth_ > kMaxMetadataDepth) return false;
    return d_->StartArray();
  }
  bool EndArray(rapidjson::SizeType n) {
    --depth_;
    return Value(d_->EndArray(n), ']');
  }

 private:
  // A value that leaves the parser at the root object's level ends one
  // top-level member. The parser reports a closing bracket before it takes
  // it from the stream, and every other value after.
  bool Value(bool ok, char closing = '\0') {
    // Values nested deeper, and the root itself, are passed through unrecorded.
    if (!ok || depth_ != 1) return ok;
    size_t end = stream_->Tell();
    if (closing != '\0' && stream_->Peek() == closing) ++end;
    // In {"a":{}} the inner brace is at 6, so end is 7; the limit is 7 too and the member is
    // whole. If the file was cut to "a":{ the wrapped text is {"a":{} with limit 6: the inner
    // object closes only with the added brace, end is 7, and the member is not counted.
    if (end <= limit_) {
      scan_->whole_end = end;
      if (entry_) ++scan_->whole_entries;
    }
    return ok;
  }

  rapidjson::Document* d_;
  const Stream* stream_;
  size_t limit_;
  MetadataScan* scan_;
  // Number of objects and arrays open at the moment.
  unsigned depth_ = 0;
  // Whether the top-level member being read counts as an entry.
  bool entry_ = false;
};

}  // namespace

// Parses text made by WrapMetadataText. Returns 0 or rapidjson's error code; after an error the
// document is an empty object, never a partly filled one. What was readable is told by scan alone,
// and callers that want it split the text and parse the kept part again.
int ParseWrappedMetadata(const std::string& wrapped, rapidjson::Document* document,
                         MetadataScan* scan) {
  MetadataScan local;
  MetadataScan* out = scan != nullptr ? scan : &local;
  *out = MetadataScan();
  // Offset 1 is just behind the opening brace and means that no whole member has been seen yet.
  out->whole_end = wrapped.empty() ? 0 : 1;
  // The string's terminating NUL ends the stream (a NUL inside the text
  // reads as the end, as it would from a bounded stream), so no byte needs a
  // bound check. The wrapped text starts with "{": no byte-order mark to
  // skip.
  using Stream = TextStream;
  Stream stream(wrapped.c_str());
  rapidjson::ParseResult result;
  // Populate hands the document to this function as the receiver of events and takes over the
  // result only when it returns true.
  auto generator = [&](rapidjson::Document& d) {
    ScanningHandler<Stream> handler(&d, &stream, wrapped.empty() ? 0 : wrapped.size() - 1, out);
    rapidjson::Reader reader;
    // The iterative mode keeps nested input from using up the call stack, since the depth check
    // runs only as brackets are reported.
    result = reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler);
    return !result.IsError();
  };
  document->Populate(generator);
  if (result.IsError()) {
    // After a failed parse Populate leaves the earlier value in place, so it has to be emptied
    // here; otherwise entries of a previous load would seem to come from this text.
    document->SetObject();
    return static_cast<int>(result.Code());
  }
  // The queries walk members, which rapidjson allows on objects only. A text that starts with the
  // wrapping brace does not get here.
  if (!document->IsObject()) {
    document->SetObject();
    return static_cast<int>(rapidjson::kParseErrorDocumentRootNotSingular);
  }
  return 0;
}

// Cuts the text behind its last whole member. From {"a":{},"b":{"x} with whole_end 7, kept becomes
// "a":{}, in the file's own form, ready to be written, and moved becomes {"b":{"x} with braces of
// its own. Either may come out empty: kept without a whole member, moved when there is nothing to
// save.
void SplitAtFirstError(const std::string& wrapped, const MetadataScan& scan, std::string* kept,
                       std::string* moved) {
  kept->clear();
  moved->clear();
  if (wrapped.size() < 2) return;
  // The inner text, without the braces that wrapping added.
  const size_t inner_end = wrapped.size() - 1;
  // An empty text scans to 0; it is treated like 1, no whole member.
  size_t whole_end = scan.whole_end < 1 ? 1 : scan.whole_end;
  if (whole_end > inner_end) whole_end = 1;  // not a scan of this text
  if (whole_end > 1) *kept = wrapped.substr(1, whole_end - 1) + ",";
  // The rest loses the blanks and the one comma that follow the last whole
  // member.
  size_t rest = whole_end;
  while (rest < inner_end && std::isspace(static_cast<unsigned char>(wrapped[rest]))) ++rest;
  // The comma is a separator only when a whole member stands before it. With none it belongs to
  // the unreadable text and is kept there.
  if (whole_end > 1 && rest < inner_end && wrapped[rest] == ',') ++rest;
  // A second index, so that a rest with real content keeps its leading blanks.
  size_t probe = rest;
  while (probe < inner_end && std::isspace(static_cast<unsigned char>(wrapped[probe]))) ++probe;
  if (probe == inner_end) return;  // nothing but blanks behind the whole members
  *moved = "{" + wrapped.substr(rest, inner_end - rest) + "}";
}

// Reads the file in one go. *text is assigned only on success; otherwise the negated errno comes
// back and *text is unchanged. A symbolic link as the last component gives -ELOOP.
int ReadMetadataFile(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -errno;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // Taken before close, which may overwrite errno.
    const int rc = -errno;
    close(fd);
    return rc;
  }
  // Checked before any memory is taken for the content.
  if (static_cast<uint64_t>(st.st_size) > kMaxMetadataBytes) {
    close(fd);
    return -EFBIG;
  }
  // Room for the braces that wrapping adds.
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size) + 2);
  content.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  // Reads up to the size seen by fstat: bytes appended meanwhile are not read, and a file that
  // shrank is an error rather than a shorter text, which could pass for a catalogue with fewer
  // entries.
  while (done < content.size()) {
    const ssize_t n = read(fd, &content[done], content.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      const int rc = n < 0 ? -errno : -EIO;  // shorter than its size: -EIO
      close(fd);
      return rc;
    }
  }
  close(fd);
  *text = std::move(content);
  return 0;
}

}  // namespace internal

// Waits without a time limit for the exclusive lock and gives 0 once it is held, else -1.
// Descriptor and status live behind pointers and are read by Release. An earlier lock must be
// released first, because the open overwrites the stored descriptor. After a failed flock the
// descriptor is still open, and Release closes it.
int MetadataLock::Acquire() {
  const std::string path = directory_ + "/" + lock_file_name_;
  BACKINT_LOG(INFO) << "Trying to acquire metadata lock, path " << path;
  const int made = utils::filesystem::CreateDirectories(directory_, kMetadataDirectoryMode);
  // Only a warning: if the directory is really unusable, the open that follows fails and decides
  // the result.
  if (made != 0) BACKINT_LOG(WARNING) << "Creating metadata directory failed - Errno " << made;
  *descriptor_ = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                      kMetadataFileMode);
  if (*descriptor_ < 0) {
    const int err = errno;
    BACKINT_LOG(INFO) << "Unable to open metadata lock - Errno " << -err;
    return -1;
  }
  *status_ = FlockRetrying(*descriptor_, LOCK_EX);
  // NFS clients carry out flock as a byte-range lock, and an exclusive one needs a descriptor open
  // for writing; the read-only descriptor then gives EBADF. The file is opened again for reading
  // and writing and the lock is tried once more.
  if (*status_ < 0 && errno == EBADF) {
    close(*descriptor_);
    *descriptor_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                        kMetadataFileMode);
    if (*descriptor_ < 0) {
      const int err = errno;
      BACKINT_LOG(INFO) << "Unable to open metadata lock - Errno " << -err;
      return -1;
    }
    *status_ = FlockRetrying(*descriptor_, LOCK_EX);
  }
  // Saved before the log calls can change errno; it has a meaning only when the status is
  // negative.
  const int err = errno;
  if (*status_ >= 0) {
    BACKINT_LOG(INFO) << "Metadata lock acquired. status=" << *status_;
    return 0;
  }
  BACKINT_LOG(ERROR) << "Failed to acquire metadata lock - required NFS services "
                     << "might be down. This can result in metadata corruption"
                     << ", status " << -err;
  return -1;
}

// Undoes Acquire whatever its result was: no descriptor means nothing to do, a negative status
// means there is nothing to unlock but a descriptor to close.
void MetadataLock::Release() {
  if (*descriptor_ < 0) {
    BACKINT_LOG(INFO) << "Metadata lock file not open";
    return;
  }
  if (*status_ < 0) {
    BACKINT_LOG(INFO) << "Metadata lock was not acquired";
  } else {
    BACKINT_LOG(INFO) << "Trying to release metadata lock.";
    const int rc = flock(*descriptor_, LOCK_UN);
    if (rc < 0) {
      BACKINT_LOG(INFO) << "Failed to release metadata lock. code:" << rc;
    } else {
      BACKINT_LOG(INFO) << "Metadata lock released";
    }
  }
  // Reached even when unlocking failed. The reset that follows turns a second Release into a no-op
  // and prevents closing a descriptor number that has been given out again.
  close(*descriptor_);
  *descriptor_ = -1;
  *status_ = 0;
}

// A new rapidjson document is null; the member functions need an object even if Load was never
// called.
MetadataHandler::MetadataHandler(const std::string& directory) : directory_(directory) {
  document_.SetObject();
}

// The common answer for "no usable record": an empty file name, the keyword in the place of the
// backup id, and status -2, which callers compare with 0.
FileData MetadataHandler::NotFound() { return FileData("", backint::kNotFoundKeyword, 0, false, -2); }

// Replaces document_ by the file's content. A missing or blank file is an empty catalogue and
// gives 0. -1 does not mean an empty document: after a parse error the whole entries are still
// there to be queried, and whole_ is false to show that the document is less than the file.
int MetadataHandler::Load() {
  const std::string path = MetadataPath();
  whole_ = false;
  std::string text;
  const int rc = internal::ReadMetadataFile(path, &text);
  if (rc != 0) {
    BACKINT_LOG(WARNING) << "Failed to read metadata - Errno " << rc << ", file = " << path;
    document_.SetObject();
    // Only a missing file counts as completely read; a file that exists but cannot be read must
    // not pass for an empty one.
    whole_ = rc == -ENOENT;
    return whole_ ? 0 : -1;
  }
  if (!internal::WrapMetadataText(&text)) {
    BACKINT_LOG(INFO) << "metadata file is all space characters. assuming it to be empty.";
    document_.SetObject();
    whole_ = true;
    return 0;
  }
  BACKINT_LOG(INFO) << "metadata loaded";
  internal::MetadataScan scan;
  const int error = internal::ParseWrappedMetadata(text, &document_, &scan);
  if (error == 0) {
    whole_ = true;
    return 0;
  }
  BACKINT_LOG(ERROR) << "Error parsing metadata file. File Error:" << error;
  // Every append repairs under the lock before it writes, so what does not
  // parse is the tail of the last append: the whole entries before it stay
  // readable.
  std::string kept;
  std::string moved;
  internal::SplitAtFirstError(text, scan, &kept, &moved);
  // The failed parse has emptied document_, so the readable part is parsed again by itself.
  // Without a whole member the wrap gives false and the document stays the empty object.
  if (internal::WrapMetadataText(&kept) && internal::ParseWrappedMetadata(kept, &document_) != 0) {
    document_.SetObject();
  }
  BACKINT_LOG(ERROR) << "Metadata file " << path << ": " << scan.whole_entries
                     << " whole entries readable, "
                     << (moved.empty() ? 0 : moved.size() - 2)
                     << " bytes after them cannot be read";
  return -1;
}

// Counts top-level members, not distinct ids: two appends under the same backup id count as 2.
size_t MetadataHandler::ReadableEntries() const {
  size_t entries = 0;
  for (auto m = document_.MemberBegin(); m != document_.MemberEnd(); ++m) {
    if (!KeyIs(m->name, snapshot_time_key_)) ++entries;
  }
  return entries;
}

// Writes document_ to the catalogue. With append it is added behind what the file holds, so it
// should contain the new members alone; without append it replaces the file, so it must contain
// all that is to stay. Gives 0, -2 when a new file cannot be created, -4 without write permission
// and -1 for other failures. The lock must be held, since the file is read, checked and written in
// separate steps.
int MetadataHandler::Store(bool append) {
  const std::string path = MetadataPath();
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  if (!document_.Accept(writer) || !writer.IsComplete()) {
    // A value the writer refuses would cut the text short: write nothing.
    BACKINT_LOG(ERROR) << "Metadata could not be serialised; nothing written to " << path;
    return -1;
  }
  std::string text(buffer.GetString(), buffer.GetSize());
  // Brings the text into the file's form: {"a":{}} becomes "a":{}, and the comma lets the next
  // chunk follow directly.
  utils::StripPrefix(&text, "{");
  utils::StripSuffix(&text, "}");
  if (!utils::IsSpaces(&text)) text += ",";

  // Only a name that does not exist means there is no catalogue yet; any
  // other failure to look at it fails the store, which never empties what
  // earlier runs wrote.
  const int exists = utils::filesystem::Stat(path, nullptr);
  if (exists == -ENOENT) {
    int rc = utils::filesystem::CreateDirectories(directory_, kMetadataDirectoryMode);
    // Created empty first, because the access check and the append below both need an existing
    // file.
    if (rc == 0) rc = utils::filesystem::CreateFileIfMissing(path, kMetadataFileMode);
    if (rc != 0) {
      BACKINT_LOG(ERROR) << "Could not create new metadata file - Errno: " << rc;
      return -2;
    }
  } else if (exists != 0) {
    BACKINT_LOG(ERROR) << "Metadata file " << path << " cannot be examined - Errno: " << exists;
    return -1;
  }
  const int access = utils::CheckFileAccess(path, W_OK);
  if (access == -4) {
    BACKINT_LOG(ERROR) << "Metadata file has no write permissions";
    return -4;
  } else if (access != 0) {
    BACKINT_LOG(ERROR) << "Metadata file " << path << " cannot be examined";
    return -1;
  }
  if (!append) {
    // What a partial load could not read is saved before the rewrite
    // replaces it.
    if (SaveUnreadableRest(path) != 0) {
      BACKINT_LOG(ERROR) << "Metadata integrity check and correction failed";
      return -1;
    }
    const int rc = Rewrite(path, text);
    if (rc != 0) {
      BACKINT_LOG(ERROR) << "could not write snapshot details to metadata - Errno: " << rc;
      return -1;
    }
  } else {
    bool needs_comma = false;
    // Must come before the append: parsing stops at the first error, so an entry written behind a
    // broken tail could not be read again.
    if (CheckIntegrity(path, &needs_comma) != 0) {
      BACKINT_LOG(ERROR) << "Metadata integrity check and correction failed";
      return -1;
    }
    // A last append cut just before its final comma still parses; the
    // comma goes first so that the new chunk does not glue onto it.
    if (needs_comma) {
      BACKINT_LOG(INFO) << "Metadata file " << path << " ends without its comma; writing it first";
      // With "a":{} in the file and "b":{}, to add, the file becomes "a":{},"b":{}, instead of two
      // members without a separator.
      text.insert(text.begin(), ',');
    }
    bool restored = false;
    const int rc = utils::filesystem::AppendStringToFileOrRestore(path, text, &restored);
    if (rc != 0) {
      BACKINT_LOG(ERROR) << "could not append snapshot details to metadata - Errno: " << rc;
      if (restored) {
        BACKINT_LOG(INFO) << "Metadata file " << path << " cut back to its size before the append";
      } else {
        BACKINT_LOG(ERROR) << "Metadata file " << path
                           << " could not be cut back to its size before the append";
      }
      return -1;
    }
  }
  BACKINT_LOG(INFO) << "metadata stored(file:" << path << ")";
  return 0;
}

// Replaces the whole file for Store and for the repair. Trouble with old temporary files is logged
// and does not stop the rewrite, whose result alone is returned.
int MetadataHandler::Rewrite(const std::string& path, const std::string& text) {
  // Every rewrite runs under the lock, so a temporary file found now is
  // what a killed writer left behind.
  const int removed = utils::filesystem::RemoveRewriteLeftovers(path);
  if (removed > 0) {
    BACKINT_LOG(INFO) << "Removed " << removed << " temporary file(s) of earlier rewrites of "
                      << path;
  } else if (removed < 0) {
    BACKINT_LOG(WARNING) << "Could not look for temporary files of earlier rewrites of " << path
                         << " Errno - " << removed;
  }
  return utils::filesystem::RewriteFileAtomically(path, text, kMetadataFileMode);
}

// Prepares the file for an append. 0 means that it parses, is blank, or has just been repaired; -1
// means that nothing may be appended. *needs_comma can become true only for a file that parses: a
// repaired one is empty or already ends with a comma.
int MetadataHandler::CheckIntegrity(const std::string& path, bool* needs_comma) {
  *needs_comma = false;
  std::string text;
  const int rc = internal::ReadMetadataFile(path, &text);
  if (rc != 0) {
    BACKINT_LOG(ERROR) << "Failed to read metadata " << path << " Errno - " << rc;
    return -1;
  }
  // Looked up now, because WrapMetadataText removes the very comma in question.
  size_t last = text.size();
  while (last > 0 && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
  const bool ends_with_comma = last > 0 && text[last - 1] == ',';
  if (!internal::WrapMetadataText(&text)) return 0;
  rapidjson::Document scratch;
  internal::MetadataScan scan;
  const int error = internal::ParseWrappedMetadata(text, &scratch, &scan);
  if (error == 0) {
    *needs_comma = !ends_with_comma;
    return 0;
  }
  BACKINT_LOG(ERROR) << "Error parsing metadata file " << path << ", Parse error " << error;
  return RepairCorruptedFile(text, scan, path, BackupCopyPath());
}

// Run before a rewrite from document_. It reads the file again rather than relying on what Load
// saw, so what is saved is the tail of the file about to be replaced. The catalogue itself is not
// changed; -1 has to stop the rewrite.
int MetadataHandler::SaveUnreadableRest(const std::string& path) {
  std::string text;
  const int rc = internal::ReadMetadataFile(path, &text);
  if (rc != 0) {
    BACKINT_LOG(ERROR) << "Failed to read metadata " << path << " Errno - " << rc;
    return -1;
  }
  if (!internal::WrapMetadataText(&text)) return 0;
  rapidjson::Document scratch;
  internal::MetadataScan scan;
  const int error = internal::ParseWrappedMetadata(text, &scratch, &scan);
  if (error == 0) return 0;
  BACKINT_LOG(ERROR) << "Error parsing metadata file " << path << ", Parse error " << error;
  std::string kept;
  std::string moved;
  internal::SplitAtFirstError(text, scan, &kept, &moved);
  // A parse error need not leave anything to save: in "a":{},, the wrap drops one comma and the
  // split drops the other.
  if (moved.empty()) return 0;
  if (AppendToBackupCopy(moved) != 0) return -1;
  // Less 2 for the braces that SplitAtFirstError put around the rest.
  BACKINT_LOG(ERROR) << "Saved " << moved.size() - 2 << " unreadable bytes of metadata file "
                     << path << " to " << BackupCopyPath() << " before rewriting it";
  return 0;
}

// Adds one broken tail behind a separator, so tails saved by earlier repairs stay in the copy. The
// file is made first because the append does not create it.
int MetadataHandler::AppendToBackupCopy(const std::string& moved) {
  const std::string backup_path = BackupCopyPath();
  int rc = utils::filesystem::CreateFileIfMissing(backup_path, kMetadataFileMode);
  if (rc == 0) {
    rc = utils::filesystem::AppendStringToFileOrRestore(backup_path, kMetadataSeparator + moved);
  }
  if (rc != 0) {
    BACKINT_LOG(ERROR) << "Failed to back up corrupted metadata to " << backup_path
                       << " Errno - " << rc;
    return -1;
  }
  return 0;
}

// wrapped and scan must come from the same parse, as the cut is made at the scan's offset.
// backup_path is used for the log line; AppendToBackupCopy finds the path itself. If the rewrite
// fails after the tail was saved, the catalogue keeps its tail and the next attempt saves it once
// more.
int MetadataHandler::RepairCorruptedFile(const std::string& wrapped,
                                         const internal::MetadataScan& scan,
                                         const std::string& path,
                                         const std::string& backup_path) {
  std::string kept;
  std::string moved;
  internal::SplitAtFirstError(wrapped, scan, &kept, &moved);
  // The broken tail is saved before the file is rewritten, so a failure at
  // any step loses nothing.
  if (!moved.empty() && AppendToBackupCopy(moved) != 0) return -1;
  // kept may be empty, when the very first member is broken; the catalogue is then an empty file.
  const int rc = Rewrite(path, kept);
  if (rc != 0) {
    BACKINT_LOG(ERROR) << "Failed to clear the content of corrupted metadata "
                       << "file - " << path << " Errno - " << rc;
    return -1;
  }
  BACKINT_LOG(ERROR) << "Repaired metadata file " << path << ": kept " << scan.whole_entries
                     << " whole entries before the first parse error, moved "
                     << (moved.empty() ? 0 : moved.size() - 2) << " bytes of the rest to "
                     << backup_path;
  return 0;
}

// Builds the one entry of a new backup: the backup id as name, below it time, snapshot_id and
// files, where each file name leads to is_file and channel_num. Anything loaded before is dropped
// from document_, so the result is fit for Store with append and would replace the whole catalogue
// without it. No records give an empty document.
void MetadataHandler::AddSnapshotEntry(const std::vector<FileData>& records,
                                       const std::string& snapshot_id, int64_t time) {
  document_.SetObject();
  if (records.empty()) return;
  auto& alloc = document_.GetAllocator();
  rapidjson::Value files(rapidjson::kObjectType);
  for (const FileData& record : records) {
    rapidjson::Value file(rapidjson::kObjectType);
    file.AddMember("is_file", record.is_file, alloc);
    file.AddMember("channel_num", record.channel_num, alloc);
    // File names and ids are copied with the document's allocator, so records may go away
    // afterwards. AddMember moves its value: file is null after this call.
    files.AddMember(rapidjson::Value(record.file_name.data(),
                                     static_cast<rapidjson::SizeType>(record.file_name.size()),
                                     alloc),
                    file, alloc);
  }
  rapidjson::Value entry(rapidjson::kObjectType);
  rapidjson::Value time_value;
  time_value.SetInt64(time);
  entry.AddMember("time", time_value, alloc);
  entry.AddMember("snapshot_id",
                  rapidjson::Value(snapshot_id.data(),
                                   static_cast<rapidjson::SizeType>(snapshot_id.size()), alloc),
                  alloc);
  entry.AddMember("files", files, alloc);
  // The first record's backup id names the entry for all records, so they must share it.
  const std::string& key = records.front().backup_id;
  document_.AddMember(
      rapidjson::Value(key.data(), static_cast<rapidjson::SizeType>(key.size()), alloc), entry,
      alloc);
}

// Decides for the queries which top-level members are backup entries: an object with an integer
// time and an object of files. Others give null and are skipped rather than treated as errors.
// *time is written only on success and time may be null. The pointer is valid until document_
// changes.
const rapidjson::Value* MetadataHandler::EntryFiles(
    const rapidjson::Value::ConstMemberIterator& member, int64_t* time) const {
  if (!member->name.IsString() || KeyIs(member->name, snapshot_time_key_)) return nullptr;
  const rapidjson::Value& entry = member->value;
  if (!entry.IsObject()) return nullptr;
  // One pass over the entry's few members; the first of each name counts.
  const rapidjson::Value* time_value = nullptr;
  const rapidjson::Value* files = nullptr;
  for (auto it = entry.MemberBegin(); it != entry.MemberEnd(); ++it) {
    if (time_value == nullptr && KeyIs(it->name, "time")) {
      time_value = &it->value;
    } else if (files == nullptr && KeyIs(it->name, "files")) {
      files = &it->value;
    }
  }
  if (time_value == nullptr || !time_value->IsInt64()) return nullptr;
  if (files == nullptr || !files->IsObject()) return nullptr;
  if (time != nullptr) *time = time_value->GetInt64();
  return files;
}

// Appends do not merge, so one backup id may occur as several members; the search goes on when the
// first of them lacks the file. The first hit in document order is returned as a pointer into
// document_, null if there is none.
const rapidjson::Value* MetadataHandler::FindFile(const std::string& file_name,
                                                  const std::string& backup_id) const {
  for (auto m = document_.MemberBegin(); m != document_.MemberEnd(); ++m) {
    if (!KeyIs(m->name, backup_id)) continue;
    const rapidjson::Value* files = EntryFiles(m, nullptr);
    if (files == nullptr) continue;
    const auto file = FindIn(*files, file_name);
    if (file != files->MemberEnd()) return &file->value;
  }
  return nullptr;
}

// Understands two forms of a file's value: a bare true or false, which is is_file with channel
// number 0, and an object that has both is_file and channel_num in the right types. Anything else
// gives the NotFound record, without the file's name.
FileData MetadataHandler::DecodeFileEntry(const std::string& file_name,
                                          const std::string& backup_id,
                                          const rapidjson::Value& value) {
  if (value.IsBool()) return FileData(file_name, backup_id, 0, value.GetBool(), 0);
  if (value.IsObject()) {
    const auto is_file = FindIn(value, "is_file");
    const auto channel = FindIn(value, "channel_num");
    if (is_file != value.MemberEnd() && is_file->value.IsBool() &&
        channel != value.MemberEnd() && channel->value.IsInt()) {
      return FileData(file_name, backup_id, channel->value.GetInt(), is_file->value.GetBool(), 0);
    }
  }
  return NotFound();
}

// Takes one file out of document_ and gives true if it was there. The disk still has it until
// Store runs without append. Only the first occurrence is removed.
bool MetadataHandler::RemoveFile(const std::string& backup_id, const std::string& file_name) {
  for (auto m = document_.MemberBegin(); m != document_.MemberEnd(); ++m) {
    if (!KeyIs(m->name, backup_id) || EntryFiles(m, nullptr) == nullptr) continue;
    // EntryFiles has just shown that the member exists and is an object, which this access
    // requires.
    rapidjson::Value& files = m->value["files"];
    for (auto f = files.MemberBegin(); f != files.MemberEnd(); ++f) {
      if (!KeyIs(f->name, file_name)) continue;
      BACKINT_LOG(INFO) << "file to be deleted found in metadata.";
      const auto snapshot = FindIn(m->value, "snapshot_id");
      const std::string snapshot_id =
          snapshot != m->value.MemberEnd() && snapshot->value.IsString()
              ? KeyOf(snapshot->value)
              : std::string();
      // Done while the entry still exists; a failure to log does not keep the file from being
      // removed.
      AppendDeleteLog(snapshot_id, file_name, backup_id);
      // RemoveMember fills the gap with the last member, so the order changes and f and, further
      // down, m must not be used to continue the loops; the return takes care of that.
      files.RemoveMember(f);
      if (files.ObjectEmpty()) {
        BACKINT_LOG(INFO) << "All files from this snapshot have been deleted. Removing snapshot "
                             "from metadata.";
        document_.RemoveMember(m);
      }
      BACKINT_LOG(INFO) << "file removed from metadata";
      return true;
    }
  }
  BACKINT_LOG(INFO) << "file to be deleted not found in metadata:" << file_name << "-"
                    << backup_id;
  return false;
}

// Adds one line of file name, backup id and snapshot id, separated by commas; the snapshot id is
// empty when the entry had none. Failures are warnings only, since the removal does not depend on
// this log.
void MetadataHandler::AppendDeleteLog(const std::string& snapshot_id, const std::string& file_name,
                                      const std::string& backup_id) {
  const std::string path = directory_ + "/" + delete_log_name_;
  const int made = utils::filesystem::CreateFileIfMissing(path, kMetadataFileMode);
  if (made != 0) {
    BACKINT_LOG(WARNING) << "Delete log file could not be created, file " << path
                         << " Errno - " << made;
    return;
  }
  const std::string line = file_name + "," + backup_id + "," + snapshot_id + "\n";
  const int rc = utils::filesystem::AppendStringToFile(path, line);
  if (rc != 0) {
    BACKINT_LOG(WARNING) << "Append to delete log " << path << " failed, Errno - " << rc
                         << " Data: " << line;
  }
}

// Asks for presence only: a value that cannot be decoded counts here, while IsFile gives -2 for
// it.
bool MetadataHandler::HasFile(const std::string& file_name, const std::string& backup_id) const {
  return FindFile(file_name, backup_id) != nullptr;
}

// true says that the name was found, not that the record is usable: a value that cannot be decoded
// fills *out with status -2. When the result is false *out is unchanged.
bool MetadataHandler::GetFileEntry(const std::string& file_name, const std::string& backup_id,
                                   FileData* out) const {
  const rapidjson::Value* value = FindFile(file_name, backup_id);
  if (value == nullptr) return false;
  *out = DecodeFileEntry(file_name, backup_id, *value);
  return true;
}

// Picks the occurrence with the greatest time. With entries of 100, 300 and 200 that hold the
// file, the second wins and the third is passed over before its files are searched. Of equal times
// the first stays. An undecodable newest value gives NotFound, not the next older record.
FileData MetadataHandler::GetLatestFileEntry(const std::string& file_name) const {
  FileData result = NotFound();
  int64_t best = 0;
  for (auto m = document_.MemberBegin(); m != document_.MemberEnd(); ++m) {
    int64_t time = 0;
    const rapidjson::Value* files = EntryFiles(m, &time);
    if (files == nullptr) continue;
    if (time <= best) continue;
    for (auto f = files->MemberBegin(); f != files->MemberEnd(); ++f) {
      if (!KeyIs(f->name, file_name)) continue;
      result = DecodeFileEntry(file_name, KeyOf(m->name), f->value);
      best = time;
      break;
    }
  }
  return result;
}

// Collects all occurrences in document order, with the entry's time added. One that cannot be
// decoded is still listed, with status -2, so callers have to look at the status.
std::vector<FileData> MetadataHandler::GetFileEntries(const std::string& file_name) const {
  std::vector<FileData> out;
  for (auto m = document_.MemberBegin(); m != document_.MemberEnd(); ++m) {
    int64_t time = 0;
    const rapidjson::Value* files = EntryFiles(m, &time);
    if (files == nullptr) continue;
    for (auto f = files->MemberBegin(); f != files->MemberEnd(); ++f) {
      if (!KeyIs(f->name, file_name)) continue;
      out.push_back(DecodeFileEntry(file_name, KeyOf(m->name), f->value));
      out.back().time = time;
    }
  }
  return out;
}

std::vector<FileData> MetadataHandler::GetAllFileEntries() const {
  std::vector<FileData> out;
  for (auto m = document_.MemberBegin(); m != document_.MemberEnd(); ++m) {
    int64_t time = 0;
    const rapidjson::Value* files = EntryFiles(m, &time);
    if (files == nullptr) continue;
    const std::string key = KeyOf(m->name);
    for (auto f = files->MemberBegin(); f != files->MemberEnd(); ++f) {
      out.push_back(DecodeFileEntry(KeyOf(f->name), key, f->value));
      out.back().time = time;
    }
  }
  return out;
}

// 1 for a file, 0 for something else, -2 when unknown or undecodable. As -2 is true in a
// condition, the result has to be compared, not tested.
int MetadataHandler::IsFile(const std::string& file_name, const std::string& backup_id) const {
  const rapidjson::Value* value = FindFile(file_name, backup_id);
  if (value == nullptr) return -2;
  const FileData record = DecodeFileEntry(file_name, backup_id, *value);
  if (record.status != 0) return -2;
  return record.is_file ? 1 : 0;
}

// Does for all names in one pass what GetLatestFileEntry does for one. The map is keyed by file
// name, so the result is in ascending name order.
std::vector<FileData> MetadataHandler::GetLatestFileEntries() const {
  std::map<std::string, FileData> latest;
  for (auto m = document_.MemberBegin(); m != document_.MemberEnd(); ++m) {
    int64_t time = 0;
    const rapidjson::Value* files = EntryFiles(m, &time);
    if (files == nullptr) continue;
    const std::string key = KeyOf(m->name);
    for (auto f = files->MemberBegin(); f != files->MemberEnd(); ++f) {
      const std::string name = KeyOf(f->name);
      auto it = latest.find(name);
      // Compares with the time stored in the record kept so far, which is why it is set on each
      // record below. Equal times keep the earlier one.
      if (it != latest.end() && time <= it->second.time) continue;
      FileData record = DecodeFileEntry(name, key, f->value);
      record.time = time;
      if (it == latest.end()) {
        latest.emplace(name, record);
      } else {
        it->second = record;
      }
    }
  }
  std::vector<FileData> out;
  out.reserve(latest.size());
  for (auto& entry : latest) out.push_back(entry.second);
  return out;
}

// 0 stands both for a missing or non-integer value and for a stored 0; only the warning tells them
// apart.
int64_t MetadataHandler::GetSnapshotStartTime() const {
  const auto it = FindIn(document_, snapshot_time_key_);
  if (it == document_.MemberEnd() || !it->value.IsInt64()) {
    BACKINT_LOG(WARNING) << "Snapshot start time not present in metadata. Returning 0";
    return 0;
  }
  return it->value.GetInt64();
}

// Overwrites the existing member instead of adding a second one, because lookups see only the
// first of a name. Only document_ changes; Store has to follow.
void MetadataHandler::SetSnapshotStartTime(int64_t time) {
  const rapidjson::Value name(rapidjson::StringRef(
      snapshot_time_key_.data(), static_cast<rapidjson::SizeType>(snapshot_time_key_.size())));
  auto it = document_.FindMember(name);
  if (it != document_.MemberEnd()) {
    it->value.SetInt64(time);
    return;
  }
  rapidjson::Value value;
  value.SetInt64(time);
  // For storing, the name is copied into the document, unlike the mere reference used for the
  // lookup above.
  document_.AddMember(rapidjson::Value(snapshot_time_key_.data(),
                                       static_cast<rapidjson::SizeType>(snapshot_time_key_.size()),
                                       document_.GetAllocator()),
                      value, document_.GetAllocator());
}

}  // namespace sap
