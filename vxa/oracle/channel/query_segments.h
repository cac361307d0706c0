// oracle::QuerySegments: the three named shared-memory segments of one Oracle
// statement on the host, the part of oracle::SharedMemoryAllocator that does
// not depend on the result type.
//
// Life of one statement's segments, in the order the statement runner keeps:
//  1. The constructor looks the helper's OS user up (no such user: it throws
//     before anything exists) and creates, in order, segment B (the result,
//     of the given size), B + "STR" and B + "ENVVARS" (1 MiB each): each
//     create-only (an existing name fails), mode 0600 set on the object itself
//     so the umask cannot narrow it, owned by root. Right after creating each
//     it opens the object once more (while only root can reach it) and keeps
//     that descriptor for the rest of the statement. When any step fails,
//     every segment this constructor created is removed again before the
//     exception (Boost.Interprocess's, or an interprocess_exception naming the
//     failed system call) propagates; a segment it did not create (an
//     existing name) is left as it was.
//  2. While the segments are root's own, the host constructs its objects
//     (ConstructChannelObjects, RecordResultObject), writes the statement
//     (WriteStatement) and the environment pairs (SetEnvVars) through its own
//     mappings. No other user can open a segment during these steps.
//  3. HandOver, just before the helper starts: root's mappings are unmapped
//     and the three objects become the helper user's (owner and group, still
//     mode 0600) through the kept descriptors. From here on nothing is opened
//     by name and root's process maps none of them, so a segment the helper's
//     user shrinks, swaps or rewrites cannot fault the host.
//  4. After the helper has ended, CheckError and CopyResult read a private
//     copy of a segment (fstat, then pread of the created size on the kept
//     descriptor: a shorter object is an error, not a signal). Objects are
//     read where the host constructed them (offsets recorded in step 2); no
//     name is looked up and no lock that lives in a segment is taken.
//  5. Destruction removes the names B, B + "STR", B + "ENVVARS" in that order
//     (a name already gone is no error), unmaps what is still mapped and
//     closes the descriptors; it never throws.
//
// SegmentCopy is such a private copy; MappingBounds checks that a structure
// read from it (an object, a vector's block, a long string's block) lies
// inside it, and FieldReader copies texts out under a byte budget of the
// copy's size, so pointers that all name one large block cannot make the
// host allocate more than a real result could hold.
//
// One object belongs to one statement run on one thread; it has no lock of
// its own (until the hand-over, the segment managers' process-shared mutexes
// guard allocation inside each segment, and only root can reach them).
#pragma once

#include <sys/types.h>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utils/status.h"
#include "utils/unique_fd.h"
#include "vxa/oracle/channel/shared_records.h"

namespace oracle {

// Test seam: called with each segment's name right after the segment is
// created (still root's). A throw from it fails the constructor at that
// segment like any creation failure.
using SegmentCreatedHook = std::function<void(const std::string& segment_name)>;

// Frees a segment copy's heap block, or unmaps its zero-filled mapping of
// mapped bytes.
struct SegmentCopyFree {
  size_t mapped = 0;
  void operator()(char* p) const;
};

// Root's private copy of one segment, aligned as the segment's own mapping
// is, so that objects keep their alignment at their offsets.
class SegmentCopy {
 public:
  SegmentCopy() = default;
  // A copy of size bytes of data (tests and fuzzing).
  static SegmentCopy FromBytes(const void* data, size_t size);
  // size bytes read from the start of the object behind fd; segment names it
  // in the error. A fstat or read failure is an errno status, an object
  // shorter than size a generic one that says so.
  static utils::Status FromDescriptor(int fd, size_t size, const std::string& segment,
                                      SegmentCopy* copy);
  // A copy of size bytes, all zero, of the object behind fd, which is checked
  // to hold them as FromDescriptor checks; ReadRange then reads only the
  // parts a reader needs.
  static utils::Status ZerosOfDescriptor(int fd, size_t size, const std::string& segment,
                                         SegmentCopy* copy);
  // Reads the object's bytes [offset, offset + length), which must lie
  // inside the copy, into the same place of the copy; errors as
  // FromDescriptor's.
  utils::Status ReadRange(int fd, size_t offset, size_t length, const std::string& segment);

  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_.get(); }
  size_t size() const { return size_; }

  // The object of type O at offset, or null when it does not lie inside the
  // copy suitably aligned.
  template <typename O>
  const O* At(size_t offset) const {
    if (offset > size_ || sizeof(O) > size_ - offset) return nullptr;
    const char* at = bytes_.get() + offset;
    if (reinterpret_cast<uintptr_t>(at) % alignof(O) != 0) return nullptr;
    return reinterpret_cast<const O*>(at);
  }

 private:
  using Free = SegmentCopyFree;
  // size bytes, from the heap (FromDescriptor fills them all), or when
  // zeroed from a private anonymous mapping whose pages are zero until
  // written (only the pages a reader fills cost anything).
  bool Allocate(size_t size, bool zeroed = false);

  std::unique_ptr<char, Free> bytes_;
  size_t size_ = 0;
};

class MappingBounds {
 public:
  MappingBounds(const void* base, size_t size)
      : begin_(reinterpret_cast<uintptr_t>(base)), end_(begin_ + size) {}
  explicit MappingBounds(const SegmentCopy& copy) : MappingBounds(copy.data(), copy.size()) {}

  // Whether count elements of E starting at p, suitably aligned, lie inside
  // the copy; no elements always do.
  template <typename E>
  bool HoldsArray(const E* p, size_t count) const {
    if (count == 0) return true;
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    return at % alignof(E) == 0 && at >= begin_ && at <= end_ && count <= (end_ - at) / sizeof(E);
  }

  size_t size() const { return end_ - begin_; }

 private:
  uintptr_t begin_;
  uintptr_t end_;
};

// Collects the fields of one shared record into a host record; any string
// outside the copy, or texts past the budget, mark the whole read as refused.
class FieldReader {
 public:
  explicit FieldReader(const MappingBounds& bounds) : bounds_(bounds), budget_(bounds.size()) {}

  // The string's size and block are read once; a refused text reads as "".
  std::string Text(const IpcString& s) {
    const size_t size = s.size();
    const char* data = s.data();
    if (!ok_ || !bounds_.HoldsArray(data, size) || size > budget_) {
      ok_ = false;
      return std::string();
    }
    budget_ -= size;
    return std::string(data, size);
  }
  // A bool byte as written by the other process: any non-zero byte is true.
  static bool Flag(const bool& b) {
    unsigned char byte;
    std::memcpy(&byte, &b, 1);
    return byte != 0;
  }
  const MappingBounds& bounds() const { return bounds_; }
  bool ok() const { return ok_; }
  void Refuse() { ok_ = false; }

 private:
  const MappingBounds& bounds_;
  size_t budget_;
  bool ok_ = true;
};

// The helper's error text from a private copy of the string segment, the
// string object lying at offset: OK with *text set, or an error when the
// object or its block lies outside the copy.
utils::Status ReadErrorText(const SegmentCopy& copy, size_t offset, std::string* text);

// The ids the segments are handed over to.
struct HelperUserIds {
  uid_t uid;
  gid_t gid;
};

class QuerySegments {
 public:
  // For the helper user named os_user (looked up here; a missing user
  // throws interprocess_exception), or for the ids given.
  QuerySegments(const std::string& name, int32_t size, const std::string& os_user,
                const SegmentCreatedHook& on_created = nullptr);
  QuerySegments(const std::string& name, int32_t size, const HelperUserIds& helper,
                const SegmentCreatedHook& on_created = nullptr);
  ~QuerySegments();
  QuerySegments(const QuerySegments&) = delete;
  QuerySegments& operator=(const QuerySegments&) = delete;

  const std::string& name() const { return name_; }
  int32_t size() const { return size_; }
  // Root's mappings, for constructing and writing before the hand-over;
  // empty after it.
  boost::interprocess::managed_shared_memory& result() { return result_; }
  boost::interprocess::managed_shared_memory& strings() { return strings_; }
  boost::interprocess::managed_shared_memory& env() { return env_; }

  // Constructs the empty B + "ErrString" and B + "QueryString" in the string
  // segment and the empty B + "EnvVarsVector" in the environment segment
  // (create-only: an existing object throws interprocess_exception, no room
  // boost::interprocess::bad_alloc) and records where they lie.
  void ConstructChannelObjects();
  // Records object, constructed in the result segment through result(), as
  // the result object that CopyResult's readers find at result_offset().
  void RecordResultObject(const void* object);
  // statement, up to its first NUL, into B + "QueryString". No room throws
  // boost::interprocess::bad_alloc. Before the hand-over only.
  void WriteStatement(const std::string& statement);
  // Appends one SharedEnvVarsDetail per pair, in order, each text taken up
  // to its first NUL. Throws when out of room. Before the hand-over only.
  void SetEnvVars(const std::vector<std::pair<std::string, std::string>>& env_vars);
  // Unmaps root's mappings and gives the three objects to the helper's user
  // through the kept descriptors. A failure throws interprocess_exception
  // (the segments stay root's). Called once, just before the helper starts.
  void HandOver();

  // The helper's error text, from a private copy of B + "STR" of which only
  // the text's string object and block are read: OK when empty, else a
  // generic error whose message is exactly the text. A copy that cannot be
  // taken (the object shrunk) or an error text outside it is an error that
  // says so.
  utils::Status CheckError() const;
  // Private copies of the result and the string segment, of their created
  // sizes, and where the result object and the error text lie in them.
  utils::Status CopyResult(SegmentCopy* copy) const;
  utils::Status CopyStrings(SegmentCopy* copy) const;
  size_t result_offset() const { return result_offset_; }
  size_t error_offset() const { return error_offset_; }
  bool has_result_object() const { return has_result_object_; }

 private:
  std::string name_;
  int32_t size_;
  uid_t helper_uid_;
  gid_t helper_gid_;
  // Kept descriptors of B, B + "STR", B + "ENVVARS".
  utils::UniqueFd result_fd_;
  utils::UniqueFd strings_fd_;
  utils::UniqueFd env_fd_;
  size_t error_offset_ = 0;
  size_t result_offset_ = 0;
  bool has_channel_objects_ = false;
  bool has_result_object_ = false;
  IpcString* query_ = nullptr;
  IpcVector<SharedEnvVarsDetail>* env_vars_ = nullptr;
  // Declared in creation order, so they unmap in the reverse order.
  boost::interprocess::managed_shared_memory result_;
  boost::interprocess::managed_shared_memory strings_;
  boost::interprocess::managed_shared_memory env_;
};

}  // namespace oracle
