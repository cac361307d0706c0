// oracle::QueryResult<T>: ora_helper's writer of one run's result into the
// result segment B that the host created, for the host result type T (one
// of the 31 types of vxa/oracle/channel/shared_results.h).
//
// The constructor maps the existing segment B open-only and read-write (it
// never creates one; a segment that cannot be opened throws
// boost::interprocess::interprocess_exception). Destruction unmaps it and
// leaves segment and contents to the host, which removes them.
//
// WriteResultToSharedMemory(value) looks the result object up by name (B
// followed by the suffix of T, under the segment manager's lock) and fills
// it; it never constructs, replaces or destroys the object. The object must
// have the type the host constructed it with; the segment does not check.
//   bool, int            B + "Bool" / B + "Integer": the value is stored.
//   std::string          B + "String": assigned up to the first NUL.
//   std::vector<long>    B + "Vector": every element appended.
//   std::vector<std::string>  B + "Vector": every text, cut at its first
//                        NUL, appended.
//   ParameterDetail      B + "Vector", one SharedParameterDetail: all nine
//                        fields overwritten from a complete temporary.
//   std::vector<R>, R a record type: one shared record per source record
//                        appended in input order (shared_record_builders.h
//                        gives each record's fields); an empty list
//                        allocates nothing.
// Vectors are appended to, never cleared: a second write adds a second copy;
// scalars and the parameter record keep the last write. Nothing is reserved
// ahead; the vector grows as its container does.
//
// Failures leave as exceptions, for ora_helper's program flow to report: an
// object that is not in the segment throws oracle::SharedObjectMissingError
// before anything is written; a segment that cannot hold the result throws
// boost::interprocess::bad_alloc (a vector past its allocator's maximum
// size, the container's length error), with the elements already appended
// left in the vector and the record in progress released. The writers do
// not log.
//
// One object lives for one write on one thread; it is not copied.
#pragma once

#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/move/utility_core.hpp>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "sql/oracle/results/shared_object_missing.h"
#include "sql/oracle/results/shared_record_builders.h"
#include "vxa/oracle/channel/oracle_records.h"
#include "vxa/oracle/channel/query_names.h"
#include "vxa/oracle/channel/shared_records.h"
#include "vxa/oracle/channel/shared_results.h"

namespace oracle {

// Whether T is a vector of one of the record types the channel carries.
template <typename T, typename = void>
struct IsRecordVectorResult : std::false_type {};
template <typename R>
struct IsRecordVectorResult<std::vector<R>, std::void_t<typename SharedRow<R>::Shared>>
    : std::true_type {};

template <typename T>
class QueryResult {
 public:
  explicit QueryResult(const std::string& name)
      : segment_(boost::interprocess::open_only, name.c_str()), name_(name) {}
  QueryResult(const QueryResult&) = delete;
  QueryResult& operator=(const QueryResult&) = delete;

  template <typename U = T, std::enable_if_t<std::is_same<U, bool>::value, int> = 0>
  void WriteResultToSharedMemory(const T& value) {
    *Find<bool>(kSharedMemBool) = value;
  }

  template <typename U = T, std::enable_if_t<std::is_same<U, int>::value, int> = 0>
  void WriteResultToSharedMemory(const T& value) {
    *Find<int32_t>(kSharedMemInteger) = static_cast<int32_t>(value);
  }

  template <typename U = T, std::enable_if_t<std::is_same<U, std::string>::value, int> = 0>
  void WriteResultToSharedMemory(const T& value) {
    Find<IpcString>(kSharedMemString)->assign(value.c_str());
  }

  template <typename U = T, std::enable_if_t<std::is_same<U, std::vector<long>>::value, int> = 0>
  void WriteResultToSharedMemory(const T& value) {
    IpcVector<int64_t>* vector = Find<IpcVector<int64_t>>(kSharedMemVector);
    for (const long element : value) vector->push_back(static_cast<int64_t>(element));
  }

  template <typename U = T,
            std::enable_if_t<std::is_same<U, std::vector<std::string>>::value, int> = 0>
  void WriteResultToSharedMemory(const T& value) {
    IpcVector<IpcString>* vector = Find<IpcVector<IpcString>>(kSharedMemVector);
    const IpcVoidAllocator allocator(segment_.get_segment_manager());
    for (const std::string& element : value) {
      IpcString text(element.c_str(), allocator);
      vector->push_back(boost::move(text));
    }
  }

  template <typename U = T, std::enable_if_t<std::is_same<U, ParameterDetail>::value, int> = 0>
  void WriteResultToSharedMemory(const T& value) {
    SharedParameterDetail* record = Find<SharedParameterDetail>(kSharedMemVector);
    const IpcVoidAllocator allocator(segment_.get_segment_manager());
    const SharedParameterDetail written(
        value.audit_file_dest.c_str(), value.db_recovery_file_dest.c_str(),
        value.db_recovery_file_dest_size, value.spfile.c_str(), value.db_name.c_str(),
        value.db_unique_name.c_str(), value.compatible.c_str(), value.db_block_size,
        value.db_files, allocator);
    *record = written;
  }

  template <typename U = T, std::enable_if_t<IsRecordVectorResult<U>::value, int> = 0>
  void WriteResultToSharedMemory(const T& value) {
    using Shared = typename SharedRow<typename T::value_type>::Shared;
    IpcVector<Shared>* vector = Find<IpcVector<Shared>>(kSharedMemVector);
    const IpcVoidAllocator allocator(segment_.get_segment_manager());
    if (value.empty()) return;
    for (const auto& source : value) {
      // Moved in, so each text is allocated in the segment once.
      Shared record = MakeSharedRecord(source, allocator);
      vector->push_back(boost::move(record));
    }
  }

 private:
  // The result object B + suffix, as the host constructed it.
  template <typename Object>
  Object* Find(const char* suffix) {
    const std::string object = name_ + suffix;
    const auto found = segment_.find<Object>(object.c_str());
    if (found.first == nullptr || found.second != 1) throw SharedObjectMissingError(name_, object);
    return found.first;
  }

  boost::interprocess::managed_shared_memory segment_;
  std::string name_;
};

}  // namespace oracle
