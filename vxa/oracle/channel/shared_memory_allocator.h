// oracle::SharedMemoryAllocator<T>: the host's handle on the three segments
// of one Oracle statement whose host result type is T (one of the 31 types
// of shared_results.h). Made on the heap and owned by a std::unique_ptr;
// deleting it removes the three segments (QuerySegments has the contract of
// the segments' life, from creation to removal).
//
// Calling order, kept by the statement runner: constructor (throws on any
// failure, leaving no segment of its own behind; the segments are root's);
// CreateSharedMemoryObject; WriteStatement; SetEnvVars; HandOver, just before
// the helper starts; the helper runs to its end; CheckError; on success
// GetValue once; then deletion.
//
// GetValue takes a private copy of the result segment and reads the result
// object at the offset where CreateSharedMemoryObject constructed it (nothing
// is looked up by name, no lock in the segment is taken), checking that every
// block it follows lies inside the copy: the returned value owns everything
// and stays valid after the segments are gone. A result segment shrunk below
// its size, or an object that points outside the copy, gives an error status
// and leaves *value unspecified.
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
  // The same for the helper's ids as the caller resolved them.
  SharedMemoryAllocator(const std::string& name, const int& size, const HelperUserIds& helper,
                        const SegmentCreatedHook& on_created = nullptr)
      : segments_(name, size, helper, on_created) {}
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
    segments_.RecordResultObject(Result::Construct(segments_.result(), name() + Result::kSuffix));
    return utils::Status::OK();
  }

  // The statement, up to its first NUL, into B + "QueryString"; no room
  // throws boost::interprocess::bad_alloc.
  void WriteStatement(const std::string& statement) { segments_.WriteStatement(statement); }

  void SetEnvVars(const std::vector<std::pair<std::string, std::string>>& env_vars) {
    segments_.SetEnvVars(env_vars);
  }

  // Gives the segments to the helper's user; root maps none of them after.
  void HandOver() { segments_.HandOver(); }

  utils::Status CheckError() const { return segments_.CheckError(); }

  // ora_helper's side: reads B + "EnvVarsVector" of B + "ENVVARS" into
  // *env_vars. Declared here so both programs name it alike; defined for
  // the helper in sql/oracle/results/env_vars.h (the contract is there).
  static utils::Status GetEnvVars(const std::string& name,
                                  std::vector<std::pair<std::string, std::string>>* env_vars);

  template <typename U = T, typename = std::enable_if_t<std::is_same<U, T>::value>>
  utils::Status GetValue(U* value) const {
    const std::string object = name() + Result::kSuffix;
    if (!segments_.has_result_object()) {
      return utils::Status::FromGenericExcepshun("Shared memory segment " + name() +
                                                 " holds no result " + object);
    }
    SegmentCopy copy;
    const utils::Status copied = segments_.CopyResult(&copy);
    if (!copied.ok()) return copied;
    return ReadResult(copy, segments_.result_offset(), object, value);
  }

  // The private copy and the result object's offset in it, as GetValue
  // reads them (tests and fuzzing).
  utils::Status CopyResult(SegmentCopy* copy) const { return segments_.CopyResult(copy); }
  size_t result_offset() const { return segments_.result_offset(); }

 private:
  QuerySegments segments_;
};

}  // namespace oracle
