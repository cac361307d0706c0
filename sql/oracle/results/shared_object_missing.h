// oracle::SharedObjectMissingError: what ora_helper's result side throws when
// a segment of the run exists but the named object the host should have
// constructed in it (the result object, B + "EnvVarsVector") is not there.
//
// The writers of oracle::QueryResult<T> and SharedMemoryAllocator<T>::
// GetEnvVars return nothing they could report it through, and going on with
// an absent object would write through a null pointer. They throw this
// instead, before touching anything. Its what() names the segment and the
// object. ora_helper's program flow catches it together with the segment
// layer's own exceptions (boost::interprocess::interprocess_exception,
// boost::interprocess::bad_alloc), writes the text into B + "ErrString" and
// exits with a non-zero status, so the host reports the statement as failed.
#pragma once

#include <stdexcept>
#include <string>

namespace oracle {

class SharedObjectMissingError : public std::runtime_error {
 public:
  SharedObjectMissingError(const std::string& segment, const std::string& object)
      : std::runtime_error("Shared memory segment " + segment + " holds no object " + object),
        segment_(segment),
        object_(object) {}

  const std::string& segment() const { return segment_; }
  const std::string& object() const { return object_; }

 private:
  std::string segment_;
  std::string object_;
};

}  // namespace oracle
