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
#include <string>

#include "vxa/oracle/channel/query_names.h"

namespace oracle {
namespace {

namespace bip = boost::interprocess;

struct FdCloser {
  ~FdCloser() { close(fd); }
  int fd;
};

struct HelperUserIds {
  uid_t uid;
  gid_t gid;
};

[[noreturn]] void ThrowSystemError(const std::string& what, int error) {
  throw bip::interprocess_exception((what + ": " + std::strerror(error)).c_str());
}

HelperUserIds LookUpHelperUser(const std::string& user) {
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  const int rc = getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0) ThrowSystemError("Failed to look up the helper user " + user, rc);
  if (found == nullptr) {
    throw bip::interprocess_exception(("No such helper user " + user).c_str());
  }
  return {found->pw_uid, found->pw_gid};
}

// Gives the object behind segment to the helper's user, mode 0600, through
// one descriptor of it.
void HandOver(const std::string& segment, const HelperUserIds& ids) {
  const std::string path = "/" + segment;
  const int fd = shm_open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) ThrowSystemError("Failed to open shared memory segment " + segment, errno);
  const FdCloser closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0)
    ThrowSystemError("Failed to stat shared memory segment " + segment, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    throw bip::interprocess_exception(
        ("Shared memory segment " + segment + " is not the one just created").c_str());
  }
  if (fchown(fd, ids.uid, ids.gid) != 0) {
    ThrowSystemError("Failed to change the owner of shared memory segment " + segment, errno);
  }
  if (fchmod(fd, 0600) != 0) {
    ThrowSystemError("Failed to change the mode of shared memory segment " + segment, errno);
  }
}

// Creates segment create-only with mode 0600 and hands it over. Records the
// name in *created as soon as the object is this call's own, so the caller
// can remove it when a later step fails.
bip::managed_shared_memory CreateSegment(const std::string& segment, int32_t size,
                                         const HelperUserIds& ids,
                                         std::vector<std::string>* created) {
  bip::permissions mode(0600);
  bip::managed_shared_memory mapping;
  try {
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
  created->push_back(segment);
  HandOver(segment, ids);
  return mapping;
}

}  // namespace

QuerySegments::QuerySegments(const std::string& name, int32_t size, const std::string& os_user,
                             const SegmentCreatedHook& on_created)
    : name_(name), size_(size) {
  const HelperUserIds ids = LookUpHelperUser(os_user);
  std::vector<std::string> created;
  try {
    const std::string strings_name = name_ + kStringSegmentSharedMemSuffix;
    const std::string env_name = name_ + kEnvVarsSegmentSharedMemSuffix;
    result_ = CreateSegment(name_, size_, ids, &created);
    if (on_created) on_created(name_);
    strings_ = CreateSegment(strings_name, kStringSegmentSharedMemorySize, ids, &created);
    if (on_created) on_created(strings_name);
    env_ = CreateSegment(env_name, kEnvVarsSegmentSharedMemorySize, ids, &created);
    if (on_created) on_created(env_name);
  } catch (...) {
    for (const std::string& segment : created) bip::shared_memory_object::remove(segment.c_str());
    throw;
  }
}

QuerySegments::~QuerySegments() {
  bip::shared_memory_object::remove(name_.c_str());
  bip::shared_memory_object::remove((name_ + kStringSegmentSharedMemSuffix).c_str());
  bip::shared_memory_object::remove((name_ + kEnvVarsSegmentSharedMemSuffix).c_str());
}

void QuerySegments::ConstructChannelObjects() {
  const IpcVoidAllocator string_alloc(strings_.get_segment_manager());
  strings_.construct<IpcString>((name_ + kSharedMemErrString).c_str())(string_alloc);
  strings_.construct<IpcString>((name_ + kSharedMemQueryString).c_str())(string_alloc);
  const IpcVoidAllocator env_alloc(env_.get_segment_manager());
  env_.construct<IpcVector<SharedEnvVarsDetail>>((name_ + kSharedMemEnvVarsVector).c_str())(
      env_alloc);
}

void QuerySegments::SetEnvVars(const std::vector<std::pair<std::string, std::string>>& env_vars) {
  const std::string object = name_ + kSharedMemEnvVarsVector;
  auto* vars = env_.find<IpcVector<SharedEnvVarsDetail>>(object.c_str()).first;
  if (vars == nullptr) {
    throw bip::interprocess_exception(("No object " + object + " in its segment").c_str());
  }
  const IpcVoidAllocator alloc(env_.get_segment_manager());
  for (const auto& var : env_vars) {
    vars->push_back(SharedEnvVarsDetail(var.first.c_str(), var.second.c_str(), alloc));
  }
}

utils::Status QuerySegments::CheckError() const {
  const std::string segment = name_ + kStringSegmentSharedMemSuffix;
  const std::string object = name_ + kSharedMemErrString;
  const utils::Status intact = CheckSegmentSize(segment, kStringSegmentSharedMemorySize);
  if (!intact.ok()) return intact;
  // A read-only mapping: its look-up takes no lock the helper could have
  // left held.
  bip::managed_shared_memory strings(bip::open_read_only, segment.c_str());
  const auto found = strings.find<IpcString>(object.c_str());
  const MappingBounds bounds(strings.get_address(), kStringSegmentSharedMemorySize);
  if (found.first == nullptr || found.second != 1 || !bounds.HoldsArray(found.first, 1)) {
    return utils::Status::FromGenericExcepshun("Shared memory segment " + segment +
                                               " holds no error text " + object);
  }
  std::string text;
  if (!bounds.CopyString(*found.first, &text)) {
    return utils::Status::FromGenericExcepshun("Error text " + object +
                                               " lies outside its shared memory segment");
  }
  if (text.empty()) return utils::Status::OK();
  return utils::Status::FromGenericExcepshun(text);
}

utils::Status QuerySegments::CheckSegmentSize(const std::string& segment, size_t size) {
  const int fd = shm_open(("/" + segment).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    return utils::Status::FromErrnoExcepshun(errno,
                                             "Failed to open shared memory segment " + segment);
  }
  const FdCloser closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return utils::Status::FromErrnoExcepshun(errno,
                                             "Failed to stat shared memory segment " + segment);
  }
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) < size) {
    return utils::Status::FromGenericExcepshun("Shared memory segment " + segment +
                                               " is smaller than it was created");
  }
  return utils::Status::OK();
}

}  // namespace oracle
