// oracle::MemoryOf: what a value the Oracle agent keeps from a statement's
// result takes in host_agent's memory, for the call's memory budget
// (call_bounds.h): the value's own size plus every heap block it owns.
//
// A std::string counts its block when it has one (a text longer than the
// string keeps in place), a std::vector its whole capacity plus what its
// elements own, a map its nodes. A record of agent_oracle.thrift counts its
// size and the blocks of every text it holds (read through a protocol that
// only looks at them), and a database record also the capacity of its
// instance, tablespace and Data Guard lists; lists of records inside other
// records are not among the statements' results. The plain records of
// channel/oracle_records.h count their texts. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <thrift/TBase.h>

#include "agent_oracle_types.h"
#include "vxa/oracle/channel/oracle_records.h"

namespace oracle {

// The heap block of text, 0 when it keeps its characters in place.
size_t HeapOf(const std::string& text);

// The heap blocks of every text of record (nested records' included).
size_t TextHeapOf(const apache::thrift::TBase& record);

template <typename T>
size_t MemoryOf(const T& value);

namespace memory_internal {

template <typename T,
          std::enable_if_t<std::is_arithmetic<T>::value || std::is_enum<T>::value, int> = 0>
size_t Owned(const T&) {
  return 0;
}
inline size_t Owned(const std::string& text) { return HeapOf(text); }
template <typename E>
size_t Owned(const std::vector<E>& items) {
  size_t bytes = items.capacity() * sizeof(E);
  for (const E& item : items) bytes += MemoryOf(item) - sizeof(E);
  return bytes;
}
template <typename K, typename V>
size_t Owned(const std::map<K, V>& items) {
  // A node: three links and a colour beside the pair.
  constexpr size_t kNode = 4 * sizeof(void*);
  size_t bytes = 0;
  for (const auto& item : items) bytes += kNode + MemoryOf(item.first) + MemoryOf(item.second);
  return bytes;
}
inline size_t Owned(const BackupPieceDetail& v) { return HeapOf(v.fname); }
inline size_t Owned(const BackupArchivelogDetail&) { return 0; }
inline size_t Owned(const DnfsMountDetail& v) { return HeapOf(v.svrname) + HeapOf(v.dirname); }
inline size_t Owned(const ParameterDetail& v) {
  return HeapOf(v.audit_file_dest) + HeapOf(v.db_recovery_file_dest) + HeapOf(v.spfile) +
         HeapOf(v.db_name) + HeapOf(v.db_unique_name) + HeapOf(v.compatible);
}
inline size_t Owned(const vxa::OracleDatabase& db) {
  return TextHeapOf(db) + db.oracle_instances.capacity() * sizeof(vxa::OracleInstance) +
         db.oracle_tablespaces.capacity() * sizeof(vxa::OracleTablespace) +
         db.dg_db_unique_names.capacity() * sizeof(std::string);
}
template <typename T,
          std::enable_if_t<std::is_base_of<apache::thrift::TBase, T>::value, int> = 0>
size_t Owned(const T& record) {
  return TextHeapOf(record);
}

}  // namespace memory_internal

template <typename T>
size_t MemoryOf(const T& value) {
  return sizeof(T) + memory_internal::Owned(value);
}

}  // namespace oracle
