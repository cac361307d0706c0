// oracle::QuerySegments: the three named shared-memory segments of one Oracle
// statement on the host, the part of oracle::SharedMemoryAllocator that does
// not depend on the result type.
//
// The constructor looks the helper's OS user up (no such user: it throws
// before anything exists) and creates, in order, segment B (the result, of
// the given size), B + "STR" and B + "ENVVARS" (1 MiB each): each create-only
// (an existing name fails), mapped read-write, mode 0600 set on the object
// itself so the umask cannot narrow it, then owner and group set to the
// helper user's ids. Only the helper's user (and root) can open them. When
// any step fails, every segment this constructor created is removed again
// before the exception (Boost.Interprocess's, or an interprocess_exception
// naming the failed system call) propagates; a segment it did not create (an
// existing name) is left as it was.
//
// Destruction removes the names B, B + "STR", B + "ENVVARS" in that order (a
// name already gone is no error), then unmaps the environment, string and
// result segments; it never throws.
//
// MappingBounds checks that structures read from a mapping (found objects,
// vector blocks, long strings' blocks) lie inside it: the helper's user owns
// the segments and can write anything into them, and the host reads them as
// root. Readers copy only what passes the check. For the same reason a
// segment is read only while its object is still as large as the mapping
// (the owner could shrink it, and a read past its end would kill the host).
//
// One object belongs to one statement run on one thread; it has no lock of
// its own (the segment managers' process-shared mutexes guard allocation and
// look-up inside each segment).
#pragma once

#include <sys/types.h>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "utils/status.h"
#include "vxa/oracle/channel/shared_records.h"

namespace oracle {

// Test seam: called with each segment's name right after the segment is
// created and handed to the helper's user. A throw from it fails the
// constructor at that segment like any creation failure.
using SegmentCreatedHook = std::function<void(const std::string& segment_name)>;

class MappingBounds {
 public:
  MappingBounds(const void* base, size_t size)
      : begin_(reinterpret_cast<uintptr_t>(base)), end_(begin_ + size) {}

  // Whether count elements of E starting at p, suitably aligned, lie inside
  // the mapping; no elements always do.
  template <typename E>
  bool HoldsArray(const E* p, size_t count) const {
    if (count == 0) return true;
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    return at % alignof(E) == 0 && at >= begin_ && at <= end_ && count <= (end_ - at) / sizeof(E);
  }

  // *out = all of s's characters when its block lies inside the mapping.
  bool CopyString(const IpcString& s, std::string* out) const {
    const size_t size = s.size();
    const char* data = s.data();
    if (!HoldsArray(data, size)) return false;
    out->assign(data, size);
    return true;
  }

 private:
  uintptr_t begin_;
  uintptr_t end_;
};

// Collects the fields of one shared record into a host record; any string
// outside the mapping marks the whole read as refused.
class FieldReader {
 public:
  explicit FieldReader(const MappingBounds& bounds) : bounds_(bounds) {}

  std::string Text(const IpcString& s) {
    std::string out;
    if (!bounds_.CopyString(s, &out)) ok_ = false;
    return out;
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
  bool ok_ = true;
};

class QuerySegments {
 public:
  QuerySegments(const std::string& name, int32_t size, const std::string& os_user,
                const SegmentCreatedHook& on_created = nullptr);
  ~QuerySegments();
  QuerySegments(const QuerySegments&) = delete;
  QuerySegments& operator=(const QuerySegments&) = delete;

  const std::string& name() const { return name_; }
  int32_t size() const { return size_; }
  boost::interprocess::managed_shared_memory& result() { return result_; }
  boost::interprocess::managed_shared_memory& strings() { return strings_; }
  boost::interprocess::managed_shared_memory& env() { return env_; }

  // Constructs the empty B + "ErrString" and B + "QueryString" in the string
  // segment and the empty B + "EnvVarsVector" in the environment segment
  // (create-only: an existing object throws interprocess_exception, no room
  // boost::interprocess::bad_alloc).
  void ConstructChannelObjects();
  // Appends one SharedEnvVarsDetail per pair, in order, each text taken up
  // to its first NUL. Throws when the vector is missing or out of room.
  void SetEnvVars(const std::vector<std::pair<std::string, std::string>>& env_vars);
  // The helper's error text, read through a fresh read-only mapping of
  // B + "STR": OK when empty, else a generic error whose message is exactly
  // the text. A segment shrunk below its size, a missing error object or
  // one outside the mapping is an error
  // that says so; a segment that cannot be opened throws.
  utils::Status CheckError() const;
  // OK when the object behind segment still holds at least size bytes.
  static utils::Status CheckSegmentSize(const std::string& segment, size_t size);

 private:
  std::string name_;
  int32_t size_;
  // Declared in creation order, so they unmap in the reverse order.
  boost::interprocess::managed_shared_memory result_;
  boost::interprocess::managed_shared_memory strings_;
  boost::interprocess::managed_shared_memory env_;
};

}  // namespace oracle
