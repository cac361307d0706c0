// oracle::SharedMemoryAllocator<T>: the host's handle on the three segments
// of one Oracle statement whose host result type is T (one of the 31 types
// of shared_results.h). Made on the heap and owned by a std::unique_ptr;
// deleting it removes the three segments (QuerySegments has the contract of
// the constructor and the destructor).
//
// Calling order, kept by the statement runner: constructor (throws on any
// failure, leaving no segment of its own behind); CreateSharedMemoryObject;
// the statement text into B + "QueryString"; SetEnvVars; the helper runs to
// its end; CheckError; on success GetValue once; then deletion.
//
// GetValue looks the result object up by name in the result segment,
// checks that it is there and that every block it follows lies inside the
// mapping, and copies it out: the returned value owns everything and stays
// valid after the segments are gone. A missing object, or one that points
// outside the mapping, or a result segment shrunk below its size, gives an
// error status and leaves *value unspecified.
//
// Used by one thread at a time; no lock of its own.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/status.h"
#include "vxa/oracle/channel/query_names.h"
#include "vxa/oracle/channel/query_segments.h"
#include "vxa/oracle/channel/shared_results.h"

namespace oracle {

template <typename T>
class SharedMemoryAllocator {
 public:
  using Result = SharedResult<T>;

  // Creates B, B + "STR" and B + "ENVVARS" for os_user (see QuerySegments).
  // on_created is a test seam; production passes nothing.
  SharedMemoryAllocator(const std::string& name, const int& size, const std::string& os_user,
                        const SegmentCreatedHook& on_created = nullptr)
      : segments_(name, size, os_user, on_created) {}
  SharedMemoryAllocator(const SharedMemoryAllocator&) = delete;
  SharedMemoryAllocator& operator=(const SharedMemoryAllocator&) = delete;

  const std::string& name() const { return segments_.name(); }
  int32_t size() const { return segments_.size(); }

  // Constructs, create-only: B + "ErrString" and B + "QueryString" (empty),
  // B + "EnvVarsVector" (empty), then the result object of T (empty, 0 or
  // false; a SharedParameterDetail of empty texts and zeros). OK whenever it
  // returns; an existing name throws interprocess_exception, no room
  // boost::interprocess::bad_alloc.
  utils::Status CreateSharedMemoryObject() {
    segments_.ConstructChannelObjects();
    Result::Construct(segments_.result(), name() + Result::kSuffix);
    return utils::Status::OK();
  }

  void SetEnvVars(const std::vector<std::pair<std::string, std::string>>& env_vars) {
    segments_.SetEnvVars(env_vars);
  }

  utils::Status CheckError() const { return segments_.CheckError(); }

  // ora_helper's side: reads B + "EnvVarsVector" of B + "ENVVARS" into
  // *env_vars. Declared here so both programs name it alike; defined for
  // the helper in sql/oracle/results/env_vars.h (the contract is there).
  static utils::Status GetEnvVars(const std::string& name,
                                  std::vector<std::pair<std::string, std::string>>* env_vars);

  template <typename U = T, typename = std::enable_if_t<std::is_same<U, T>::value>>
  utils::Status GetValue(U* value) {
    const std::string object = name() + Result::kSuffix;
    auto& segment = segments_.result();
    // The size this allocator created, not the segment's own header, which
    // the helper's user could have rewritten.
    const size_t mapped = static_cast<size_t>(size());
    const utils::Status intact = QuerySegments::CheckSegmentSize(name(), mapped);
    if (!intact.ok()) return intact;
    const auto found = segment.template find<typename Result::Object>(object.c_str());
    const MappingBounds bounds(segment.get_address(), mapped);
    if (found.first == nullptr || found.second != 1 || !bounds.HoldsArray(found.first, 1)) {
      return utils::Status::FromGenericExcepshun("Shared memory segment " + name() +
                                                 " holds no result " + object);
    }
    FieldReader reader(bounds);
    if (!Result::Read(reader, *found.first, value)) {
      return utils::Status::FromGenericExcepshun("Result " + object +
                                                 " points outside its shared memory segment");
    }
    return utils::Status::OK();
  }

 private:
  QuerySegments segments_;
};

}  // namespace oracle
