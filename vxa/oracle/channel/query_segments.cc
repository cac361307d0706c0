/*
 * Creates a statement's three shared-memory segments, fills them through the host's mappings,
 * gives them to the helper's user and later reads them back as private copies. Each segment has a
 * mapping, used until HandOver, and a kept descriptor, used for the ownership change and all later
 * reads. Offsets recorded while the mappings exist are what lets the readers find objects in a
 * copy afterwards. Reads go through SegmentCopy, which checks the object's size before filling or
 * zeroing memory, and ReadErrorText then checks the pointers found inside the copy. Setup failures
 * throw, while read failures come back as a Status, except that running out of memory for a copy
 * throws std::bad_alloc.
 */
#include "vxa/oracle/channel/query_segments.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>

#include "utils/unique_fd.h"
#include "vxa/oracle/channel/query_names.h"

namespace oracle {
namespace {

namespace bip = boost::interprocess;

// What a copy is aligned to: more than any object in a segment needs, as a
// segment's own mapping (page-aligned) is.
constexpr size_t kCopyAlignment = 64;

// The error number is a parameter because getpwnam_r returns its error, while the other callers
// pass errno.
[[noreturn]] void ThrowSystemError(const std::string& what, int error) {
  throw bip::interprocess_exception((what + ": " + std::strerror(error)).c_str());
}

// Runs in the delegating constructor's argument list, so a failed lookup throws before any segment
// is created.
HelperUserIds LookUpHelperUser(const std::string& user) {
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // A missing user is not an error to getpwnam_r: it returns 0 and leaves found null, hence the
  // two separate checks.
  const int rc = getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0) ThrowSystemError("Failed to look up the helper user " + user, rc);
  if (found == nullptr) {
    throw bip::interprocess_exception(("No such helper user " + user).c_str());
  }
  // Only the numeric ids are copied out; the entry's strings point into buffer, which ends with
  // this call.
  return {found->pw_uid, found->pw_gid};
}

// A descriptor of the object just created as segment, opened while it is
// root's alone (mode 0600, owner root, in a sticky directory nobody else can
// rename in), checked to be that object: a regular file of root of size
// bytes. Sets its mode to 0600 again on the object itself.
utils::UniqueFd KeepDescriptor(const std::string& segment, size_t size) {
  // shm_open takes names with a leading slash, which the segment names passed in here do not
  // carry.
  const std::string path = "/" + segment;
  // Read-only access is enough for the whole life of the descriptor: fstat, pread, fchmod and
  // fchown need no write access to the contents.
  utils::UniqueFd fd(shm_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (fd.get() < 0) ThrowSystemError("Failed to open shared memory segment " + segment, errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    ThrowSystemError("Failed to stat shared memory segment " + segment, errno);
  }
  // The sign is tested before the cast, since a negative st_size would turn into a huge unsigned
  // value.
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) != size) {
    throw bip::interprocess_exception(
        ("Shared memory segment " + segment + " is not the one just created").c_str());
  }
  // The mode given at creation is subject to the umask: with umask 0200, for example, 0600 would
  // become 0400. fchmod ignores the umask.
  if (fchmod(fd.get(), 0600) != 0) {
    ThrowSystemError("Failed to change the mode of shared memory segment " + segment, errno);
  }
  return fd;
}

// Creates segment create-only with mode 0600 as root's and keeps a
// descriptor of it in *fd. Records the name in *created as soon as the object
// is this call's own, so the caller can remove it when a later step fails.
bip::managed_shared_memory CreateSegment(const std::string& segment, int32_t size,
                                         utils::UniqueFd* fd, std::vector<std::string>* created) {
  bip::permissions mode(0600);
  bip::managed_shared_memory mapping;
  try {
    // Assigned to a mapping declared outside the try block, so that it survives the block and can
    // be returned once the descriptor is kept.
    mapping = bip::managed_shared_memory(bip::create_only, segment.c_str(),
                                         static_cast<size_t>(size), nullptr, mode);
  } catch (const bip::interprocess_exception& e) {
    // Past the exclusive create the object is ours even when a later step
    // (sizing, mapping) failed; an existing name belongs to someone else.
    if (e.get_error_code() != bip::already_exists_error) created->push_back(segment);
    throw;
  } catch (...) {
    created->push_back(segment);
    throw;
  }
  // Must come before KeepDescriptor, whose checks can throw when the object already exists under
  // this name.
  created->push_back(segment);
  *fd = KeepDescriptor(segment, static_cast<size_t>(size));
  return mapping;
}

// The distance from the start of the mapping, which stays valid in a copy because a copy starts at
// the object's first byte too. An object at 0x7140 in a mapping at 0x7000 has offset 0x140. The
// object must lie in this segment and the segment must still be mapped.
size_t OffsetIn(const bip::managed_shared_memory& segment, const void* object) {
  return static_cast<size_t>(static_cast<const char*>(object) -
                             static_cast<const char*>(segment.get_address()));
}

}  // namespace

// ---- SegmentCopy -------------------------------------------------------------

void SegmentCopyFree::operator()(char* p) const {
  // Zero marks a heap block. No mapping can have that length, because Allocate sends empty copies
  // to the heap even when zeroed is asked for.
  if (mapped > 0) {
    munmap(p, mapped);
  } else {
    std::free(p);
  }
}

// Returns false when memory runs out and leaves the object as it was; on success any earlier block
// is released by its own deleter.
bool SegmentCopy::Allocate(size_t size, bool zeroed) {
  // An empty copy has no byte to zero.
  if (zeroed && size > 0) {
    // Page-aligned, so at least kCopyAlignment-aligned.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    // The deleter carries the length because munmap needs it, unlike free.
    bytes_ = std::unique_ptr<char, Free>(static_cast<char*>(p), Free{size});
    size_ = size;
    return true;
  }
  // Rounds up to whole 64-byte units: 100 becomes 128, 64 stays 64 and 0 stays 0, which the next
  // call raises to 64 so that even an empty copy has a non-null block. size_ keeps the requested
  // size, so bounds checks exclude the padding.
  const size_t rounded = (size + kCopyAlignment - 1) / kCopyAlignment * kCopyAlignment;
  void* p = nullptr;
  if (posix_memalign(&p, kCopyAlignment, rounded == 0 ? kCopyAlignment : rounded) != 0) {
    return false;
  }
  bytes_ = std::unique_ptr<char, Free>(static_cast<char*>(p), Free{});
  size_ = size;
  return true;
}

SegmentCopy SegmentCopy::FromBytes(const void* data, size_t size) {
  SegmentCopy copy;
  if (!copy.Allocate(size)) throw std::bad_alloc();
  // The guard allows a null data with size 0, which memcpy does not permit.
  if (size > 0) std::memcpy(copy.data(), data, size);
  return copy;
}

namespace {

// Shared by the two places that notice a short object: the fstat before a read and an end of file
// during one.
utils::Status Shrunk(const std::string& segment) {
  return utils::Status::FromGenericExcepshun("Shared memory segment " + segment +
                                             " is smaller than it was created");
}

// Whether the object behind fd still holds the size bytes it was created with.
utils::Status HoldsCreatedSize(int fd, size_t size, const std::string& segment) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return utils::Status::FromErrnoExcepshun(errno,
                                             "Failed to stat shared memory segment " + segment);
  }
  // Only a shorter object is refused. A longer one passes, and the bytes beyond size are never
  // read.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) < size) return Shrunk(segment);
  return utils::Status::OK();
}

}  // namespace

utils::Status SegmentCopy::FromDescriptor(int fd, size_t size, const std::string& segment,
                                          SegmentCopy* copy) {
  utils::Status status = HoldsCreatedSize(fd, size, segment);
  if (!status.ok()) return status;
  // Filled as a local and moved out at the end, so *copy is unchanged when any step fails.
  SegmentCopy read;
  if (!read.Allocate(size)) throw std::bad_alloc();
  status = read.ReadRange(fd, 0, size, segment);
  if (!status.ok()) return status;
  *copy = std::move(read);
  return utils::Status::OK();
}

utils::Status SegmentCopy::ZerosOfDescriptor(int fd, size_t size, const std::string& segment,
                                             SegmentCopy* copy) {
  // The size is checked although nothing is read yet: otherwise a shortened object would go
  // unnoticed wherever the reader leaves the zeros in place.
  utils::Status status = HoldsCreatedSize(fd, size, segment);
  if (!status.ok()) return status;
  SegmentCopy zeros;
  if (!zeros.Allocate(size, /*zeroed=*/true)) throw std::bad_alloc();
  *copy = std::move(zeros);
  return utils::Status::OK();
}

utils::Status SegmentCopy::ReadRange(int fd, size_t offset, size_t length,
                                     const std::string& segment) {
  // Written as a subtraction so that offset + length cannot overflow; the first test keeps size_ -
  // offset from wrapping. In a copy of 100 bytes, offset 90 with length 20 is refused because 20 >
  // 10.
  if (offset > size_ || length > size_ - offset) {
    return utils::Status::FromGenericExcepshun("A read of shared memory segment " + segment +
                                               " lies outside its copy");
  }
  size_t done = 0;
  while (done < length) {
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped: 600 of
    // 1000 bytes leaves 400 to read at offset + 600. It takes an explicit position, so the
    // descriptor's own file position plays no part.
    const ssize_t got = pread(fd, data() + offset + done, length - done,
                              static_cast<off_t>(offset + done));
    // A signal arriving before any byte was read is not a failure; the same range is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return utils::Status::FromErrnoExcepshun(errno,
                                               "Failed to read shared memory segment " + segment);
    }
    // The object was cut short after the fstat.
    if (got == 0) return Shrunk(segment);
    done += static_cast<size_t>(got);
  }
  return utils::Status::OK();
}

utils::Status ReadErrorText(const SegmentCopy& copy, size_t offset, std::string* text) {
  const IpcString* error = copy.At<IpcString>(offset);
  if (error == nullptr) {
    return utils::Status::FromGenericExcepshun("The error text lies outside its shared memory "
                                               "segment");
  }
  // Must outlive reader, which keeps a reference to it.
  const MappingBounds bounds(copy);
  FieldReader reader(bounds);
  std::string read = reader.Text(*error);
  // A refused text and an empty one both read as "", so only ok() tells them apart. *text is left
  // alone on refusal.
  if (!reader.ok()) {
    return utils::Status::FromGenericExcepshun("The error text points outside its shared "
                                               "memory segment");
  }
  *text = std::move(read);
  return utils::Status::OK();
}

// ---- QuerySegments -----------------------------------------------------------

QuerySegments::QuerySegments(const std::string& name, int32_t size, const std::string& os_user,
                             const SegmentCreatedHook& on_created)
    : QuerySegments(name, size, LookUpHelperUser(os_user), on_created) {}

QuerySegments::QuerySegments(const std::string& name, int32_t size, const HelperUserIds& helper,
                             const SegmentCreatedHook& on_created)
    : name_(name), size_(size), helper_uid_(helper.uid), helper_gid_(helper.gid) {
  // The destructor does not run when a constructor throws, so this list tells the handler below
  // which names to remove.
  std::vector<std::string> created;
  try {
    const std::string strings_name = name_ + kStringSegmentSharedMemSuffix;
    const std::string env_name = name_ + kEnvVarsSegmentSharedMemSuffix;
    result_ = CreateSegment(name_, size_, &result_fd_, &created);
    // Tested first because calling an empty std::function throws.
    if (on_created) on_created(name_);
    strings_ = CreateSegment(strings_name, kStringSegmentSharedMemorySize, &strings_fd_, &created);
    if (on_created) on_created(strings_name);
    env_ = CreateSegment(env_name, kEnvVarsSegmentSharedMemorySize, &env_fd_, &created);
    if (on_created) on_created(env_name);
  } catch (...) {
    // If the second name already exists, for example, the list holds just the first, which is
    // removed while the existing object stays. Mappings and descriptors are released as the
    // members unwind.
    for (const std::string& segment : created) bip::shared_memory_object::remove(segment.c_str());
    throw;
  }
}

QuerySegments::~QuerySegments() {
  // Removing a name does not free the memory: the object lives on until its last mapping and
  // descriptor are gone.
  bip::shared_memory_object::remove(name_.c_str());
  bip::shared_memory_object::remove((name_ + kStringSegmentSharedMemSuffix).c_str());
  bip::shared_memory_object::remove((name_ + kEnvVarsSegmentSharedMemSuffix).c_str());
  // Assigning an empty mapping unmaps the old one. After HandOver these are already empty and
  // nothing happens.
  env_ = bip::managed_shared_memory();
  strings_ = bip::managed_shared_memory();
  result_ = bip::managed_shared_memory();
  // The kept descriptors close as members, env's first.
}

void QuerySegments::ConstructChannelObjects() {
  // The allocator is bound to the segment manager, so text that outgrows the string object is
  // allocated in the same segment and not on the host's heap.
  const IpcVoidAllocator string_alloc(strings_.get_segment_manager());
  IpcString* error =
      strings_.construct<IpcString>((name_ + kSharedMemErrString).c_str())(string_alloc);
  query_ = strings_.construct<IpcString>((name_ + kSharedMemQueryString).c_str())(string_alloc);
  const IpcVoidAllocator env_alloc(env_.get_segment_manager());
  env_vars_ = env_.construct<IpcVector<SharedEnvVarsDetail>>(
      (name_ + kSharedMemEnvVarsVector).c_str())(env_alloc);
  // Kept as an offset because the pointer dies with the mapping in HandOver, while CheckError
  // needs the place after it.
  error_offset_ = OffsetIn(strings_, error);
  // Set last: if a construction above throws, CheckError reports that there is no error text
  // instead of reading at offset 0.
  has_channel_objects_ = true;
}

// Call while the result segment is still mapped, since the offset is taken from the mapping's
// base.
void QuerySegments::RecordResultObject(const void* object) {
  result_offset_ = OffsetIn(result_, object);
  has_result_object_ = true;
}

void QuerySegments::WriteStatement(const std::string& statement) {
  // Null both before ConstructChannelObjects and after HandOver, so a call at the wrong time
  // throws instead of writing through a dead pointer.
  if (query_ == nullptr) {
    throw bip::interprocess_exception(
        ("No object " + name_ + kSharedMemQueryString + " to write the statement into").c_str());
  }
  try {
    // Replaces the whole text, so a second call before the hand-over overwrites the first
    // statement.
    query_->assign(statement.c_str());
  } catch (const std::length_error&) {
    // The segment's allocator caps a string at the segment's free space.
    throw bip::bad_alloc();
  }
}

void QuerySegments::SetEnvVars(const std::vector<std::pair<std::string, std::string>>& env_vars) {
  if (env_vars_ == nullptr) {
    throw bip::interprocess_exception(
        ("No object " + name_ + kSharedMemEnvVarsVector + " in its segment").c_str());
  }
  const IpcVoidAllocator alloc(env_.get_segment_manager());
  for (const auto& var : env_vars) {
    // Pairs are added one by one without looking for duplicate names. When room runs out midway,
    // the pairs already added stay in the vector.
    env_vars_->push_back(SharedEnvVarsDetail(var.first.c_str(), var.second.c_str(), alloc));
  }
}

void QuerySegments::HandOver() {
  // These point into the mappings released just below, so they are cleared first.
  query_ = nullptr;
  env_vars_ = nullptr;
  env_ = bip::managed_shared_memory();
  strings_ = bip::managed_shared_memory();
  result_ = bip::managed_shared_memory();
  const std::pair<int, std::string> segments[] = {
      {result_fd_.get(), name_},
      {strings_fd_.get(), name_ + kStringSegmentSharedMemSuffix},
      {env_fd_.get(), name_ + kEnvVarsSegmentSharedMemSuffix},
  };
  for (const auto& segment : segments) {
    // Works on the descriptors, so it needs neither the names nor the mappings that are gone by
    // now.
    if (fchown(segment.first, helper_uid_, helper_gid_) != 0) {
      ThrowSystemError("Failed to give shared memory segment " + segment.second +
                           " to the helper's user",
                       errno);
    }
  }
}

utils::Status QuerySegments::CheckError() const {
  const std::string segment = name_ + kStringSegmentSharedMemSuffix;
  if (!has_channel_objects_) {
    return utils::Status::FromGenericExcepshun("Shared memory segment " + segment +
                                               " holds no error text " + name_ +
                                               kSharedMemErrString);
  }
  // Only the error text's string object and, where it lies apart from the
  // object, its block are read; ReadErrorText checks both in the copy as it
  // would in a whole one, and finds zeros anywhere else.
  const int fd = strings_fd_.get();
  SegmentCopy copy;
  utils::Status status =
      SegmentCopy::ZerosOfDescriptor(fd, kStringSegmentSharedMemorySize, segment, &copy);
  if (!status.ok()) return status;
  // Null when the string object would not fit at the recorded offset; the block is then skipped
  // and ReadErrorText reports the error.
  if (const IpcString* error = copy.At<IpcString>(error_offset_)) {
    status = copy.ReadRange(fd, error_offset_, sizeof(IpcString), segment);
    if (!status.ok()) return status;
    const char* object = copy.data() + error_offset_;
    // Block and size are taken once into locals, because the second ReadRange writes into this
    // same copy and could overlay the string object.
    const char* block = error->data();
    const size_t size = error->size();
    // A short text can be stored inside the string object itself and has then been read already.
    // With a 24-byte object and a text starting at its byte 1, up to 23 bytes count as inside.
    const bool inside_object = block >= object && block <= object + sizeof(IpcString) &&
                               size <= static_cast<size_t>(object + sizeof(IpcString) - block);
    // A block outside the copy is not read here; ReadErrorText meets the same pointer and refuses
    // it.
    if (size > 0 && !inside_object && MappingBounds(copy).HoldsArray(block, size)) {
      status = copy.ReadRange(fd, static_cast<size_t>(block - copy.data()), size, segment);
      if (!status.ok()) return status;
    }
  }
  std::string text;
  status = ReadErrorText(copy, error_offset_, &text);
  if (!status.ok()) return status;
  // An empty text is how success looks, since the string is constructed empty.
  if (text.empty()) return utils::Status::OK();
  return utils::Status::FromGenericExcepshun(text);
}

utils::Status QuerySegments::CopyStrings(SegmentCopy* copy) const {
  return SegmentCopy::FromDescriptor(strings_fd_.get(), kStringSegmentSharedMemorySize,
                                     name_ + kStringSegmentSharedMemSuffix, copy);
}

// Does not check that a result object was recorded: callers ask has_result_object() first, as
// result_offset() is 0 until then.
utils::Status QuerySegments::CopyResult(SegmentCopy* copy) const {
  return SegmentCopy::FromDescriptor(result_fd_.get(), static_cast<size_t>(size_), name_, copy);
}

}  // namespace oracle
