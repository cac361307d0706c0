// The metadata file of a managed volume: which backup holds which file on
// which channel, kept as JSON in a directory on the volume itself (log source
// "metadata_handler").
//
// Directory (given at construction): "metadata" (the file), "metadata_b"
// (every corrupted version, each behind "\n\n ----- \n\n"), ".m_lock" (the
// lock file) and ".delete_logs" (one "name,backup id,snapshot id" line per
// removed file). Files are created 0660 and directories 0770, as the umask
// narrows them.
//
// File format: the members of one JSON object in compact form without the
// enclosing braces, followed by ","; an entry is
//   "<backup id>":{"time":<int64>,"snapshot_id":"<id>","files":{"<name>":
//   {"is_file":<bool>,"channel_num":<int32>},...}},
// and a bare boolean in place of a file object is the older form (channel
// 0). The member "snapshot_time" is no entry.
//
// Contract:
//  - Reading drops trailing white space, then one final ",", wraps the rest
//    in braces and parses it (iterative parser, at most kMaxMetadataBytes,
//    nesting at most kMaxMetadataDepth); an empty or blank file is an empty
//    document. A number the writer could not write back (beyond the double
//    range) or a value nested deeper is a parse error of its entry, so
//    whatever loads can be stored and loads again. A file that does not
//    parse loads the whole members before the first parse error (Load -1,
//    LoadedWhole false; the unreadable tail is logged once); a file that
//    cannot be read loads nothing. Only a missing file (ENOENT) is an empty
//    catalogue.
//  - The catalogue, "metadata_b" and ".delete_logs" are created only where
//    no file has the name (O_CREAT|O_EXCL), never emptied: a Store that
//    cannot examine the catalogue fails, and a delete log that cannot be
//    created skips its line with a WARNING.
//  - Store(true) appends one chunk after checking that the file parses. A
//    file that does not is repaired first: every whole member before the
//    first parse error stays, the rest is appended to "metadata_b" (wrapped
//    in braces, behind the separator) and one ERROR line gives the counts.
//    A file that parses but ends without its final "," (an append cut just
//    before it) gets the comma in front of the new chunk. An append that
//    fails (a short write included) cuts the file back to its size before
//    the append. Store(false) first saves a tail that does not parse to
//    "metadata_b" as the repair does, then replaces the file atomically
//    (RewriteFileAtomically): a crash leaves the old or the new content,
//    never a truncated file; temporary files that killed rewrites left are
//    removed before each rewrite (and repair). A document the writer cannot
//    serialise writes nothing (-1).
//  - No file of the directory is followed through a symbolic link at its
//    last component: reads and writes of such a name fail.
//  - The caller holds the lock (Acquire ... Release) around Load and Store;
//    destroying the handler does not release it.
//  - Lookups skip entries that are not objects with an integer "time" and an
//    object "files"; a file value that is neither an object nor a boolean
//    decodes as the not-found record. Records returned by GetFileEntry and
//    GetLatestFileEntry have time 0.
//  - Nothing throws; results are as listed with each operation.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hana_backint_legacy/file_data.h"

namespace sap {

constexpr size_t kMaxMetadataBytes = size_t{256} << 20;
constexpr unsigned kMaxMetadataDepth = 64;
constexpr unsigned kMetadataFileMode = 0660;
constexpr unsigned kMetadataDirectoryMode = 0770;
constexpr char kMetadataSeparator[] = "\n\n ----- \n\n";

namespace internal {
// Where ParseWrappedMetadata stopped: the offset in the wrapped text just
// past the last top-level member that the parser finished before the error
// (1: none), and the count of such members that are entries (not
// "snapshot_time").
struct MetadataScan {
  size_t whole_end = 1;
  size_t whole_entries = 0;
};
}  // namespace internal

// The exclusive lock on the metadata directory's lock file.
class MetadataLock {
 public:
  MetadataLock(const std::string& lock_file_name, const std::string& directory, int* descriptor,
               int* status)
      : lock_file_name_(lock_file_name),
        directory_(directory),
        descriptor_(descriptor),
        status_(status) {}
  // 0 when the lock is held, -1 otherwise. Blocks until granted.
  int Acquire();
  void Release();

 private:
  const std::string& lock_file_name_;
  const std::string& directory_;
  int* descriptor_;
  int* status_;
};

class MetadataHandler {
 public:
  explicit MetadataHandler(const std::string& directory);
  MetadataHandler(const MetadataHandler&) = delete;
  MetadataHandler& operator=(const MetadataHandler&) = delete;

  int Acquire() { return Lock().Acquire(); }
  void Release() { Lock().Release(); }

  // 0 loaded whole (also a missing, empty or blank file); -1 read or parse
  // failure (the document then holds the whole entries before the error,
  // none after a read failure).
  int Load();
  // The last Load read the whole file; a lookup that finds nothing is then
  // a definite "not found".
  bool LoadedWhole() const { return whole_; }
  // Members of the document other than "snapshot_time".
  size_t ReadableEntries() const;
  // 0 stored; -1 write, append or integrity failure, or a file that cannot
  // be examined (any failure of its stat but ENOENT); -2 the file could not
  // be created; -4 no write permission.
  int Store(bool append);

  void AddSnapshotEntry(const std::vector<backint::requests::FileData>& records,
                        const std::string& snapshot_id, int64_t time);
  bool RemoveFile(const std::string& backup_id, const std::string& file_name);
  bool HasFile(const std::string& file_name, const std::string& backup_id) const;
  bool GetFileEntry(const std::string& file_name, const std::string& backup_id,
                    backint::requests::FileData* out) const;
  backint::requests::FileData GetLatestFileEntry(const std::string& file_name) const;
  std::vector<backint::requests::FileData> GetFileEntries(const std::string& file_name) const;
  std::vector<backint::requests::FileData> GetAllFileEntries() const;
  int IsFile(const std::string& file_name, const std::string& backup_id) const;
  std::vector<backint::requests::FileData> GetLatestFileEntries() const;
  int64_t GetSnapshotStartTime() const;
  void SetSnapshotStartTime(int64_t time);

  // The record of a file that is not known.
  static backint::requests::FileData NotFound();

  const std::string& directory() const { return directory_; }
  std::string MetadataPath() const { return directory_ + "/" + metadata_file_name_; }

 private:
  MetadataLock Lock() { return MetadataLock(lock_file_name_, directory_, &lock_fd_, &lock_status_); }
  // 0 when the file parses (*needs_comma: it ends without its final ",")
  // or was repaired; -1 otherwise.
  int CheckIntegrity(const std::string& path, bool* needs_comma);
  // Appends the tail that does not parse to the backup copy; 0 also when
  // the file parses.
  int SaveUnreadableRest(const std::string& path);
  int AppendToBackupCopy(const std::string& moved);
  std::string BackupCopyPath() const { return directory_ + "/" + backup_file_name_; }
  int RepairCorruptedFile(const std::string& wrapped, const internal::MetadataScan& scan,
                          const std::string& path, const std::string& backup_path);
  // Removes leftovers of killed rewrites, then replaces the file atomically.
  int Rewrite(const std::string& path, const std::string& text);
  void AppendDeleteLog(const std::string& snapshot_id, const std::string& file_name,
                       const std::string& backup_id);
  static backint::requests::FileData DecodeFileEntry(const std::string& file_name,
                                                     const std::string& backup_id,
                                                     const rapidjson::Value& value);
  // The entry's "files" object when member is a well-formed entry, else
  // null; *time (when not null) receives its "time".
  const rapidjson::Value* EntryFiles(const rapidjson::Value::ConstMemberIterator& member,
                                     int64_t* time) const;
  // The first entry keyed backup_id that lists file_name: its file value.
  const rapidjson::Value* FindFile(const std::string& file_name,
                                   const std::string& backup_id) const;

  const std::string lock_file_name_ = ".m_lock";
  const std::string backup_file_name_ = "metadata_b";
  const std::string metadata_file_name_ = "metadata";
  const std::string delete_log_name_ = ".delete_logs";
  const std::string directory_;
  rapidjson::Document document_;
  const std::string snapshot_time_key_ = "snapshot_time";
  int lock_fd_ = -1;
  int lock_status_ = 0;
  bool whole_ = true;
};

namespace internal {
// Turns the file's text into the JSON text in place: trailing white space
// and then one final "," removed, the rest wrapped in braces. False (text
// left as it was) when that leaves an empty or blank text.
bool WrapMetadataText(std::string* text);
// Parses a wrapped text into *document (iterative, strict); 0 or rapidjson's
// parse error code, the document then an empty object. A number the writer
// could not write back (not finite, such as one beyond the double range)
// ends the parse as an error at that value. *scan (when not null) tells
// where the parse stopped.
int ParseWrappedMetadata(const std::string& wrapped, rapidjson::Document* document,
                         MetadataScan* scan = nullptr);
// Cuts a wrapped text that failed to parse at the end of its last whole
// member: *kept is the file text of the whole members (each behind its ",";
// empty when there is none) and *moved the rest in wrapped form ("{" rest
// "}", the comma after the last whole member dropped), empty when only
// blanks follow the whole members.
void SplitAtFirstError(const std::string& wrapped, const MetadataScan& scan, std::string* kept,
                       std::string* moved);
// Reads the whole metadata file into *text; 0, the negated errno (-ELOOP for
// a symbolic link), or -EFBIG above kMaxMetadataBytes. *text is unchanged on failure.
int ReadMetadataFile(const std::string& path, std::string* text);
}  // namespace internal

}  // namespace sap
