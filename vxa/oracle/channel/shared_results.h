// The result object of each of the 31 result types of the query channel, and
// its conversion from the result segment into the host value.
//
// SharedResult<T> gives, for the host result type T: Object, the type of the
// object in the result segment; kSuffix, its name suffix after the base
// name; Construct, which builds the empty, zero or false object create-only
// and returns where it lies; and Read, which copies the object into a host
// value. Read works on root's private copy of the segment (SegmentCopy): it
// reads each vector's block address and count once, checks every block it
// follows (a vector's elements, each long string's characters) against the
// copy and refuses the whole value when one lies outside or the texts exceed
// what the copy could hold. ReadResult is the whole read of a result object
// that lies at a known offset of a copy; it is what the host runs after the
// helper has ended, and what the fuzz target feeds.
// Enum texts become enum values through the text-to-value converters (an
// unknown text is 0); int32 fields that carry 64-bit host fields are widened
// with their sign; host fields no shared record carries stay at their
// defaults; no isset flag of a record is marked.
#pragma once

#include <string>
#include <vector>

#include "agent_oracle_types.h"
#include "utils/status.h"
#include "vxa/oracle/channel/oracle_enums.h"
#include "vxa/oracle/channel/oracle_records.h"
#include "vxa/oracle/channel/query_names.h"
#include "vxa/oracle/channel/query_segments.h"
#include "vxa/oracle/channel/shared_records.h"

namespace oracle {

// ---- One row: shared record to host record ---------------------------------

template <typename Host>
struct SharedRow;  // ::Shared, the shared record that carries Host

#define VLM_ORACLE_SHARED_ROW(HOST, SHARED) \
  template <>                               \
  struct SharedRow<HOST> {                  \
    using Shared = SHARED;                  \
  }

VLM_ORACLE_SHARED_ROW(vxa::OracleSequenceNumRange, SharedSequenceNumRangeDetail);
VLM_ORACLE_SHARED_ROW(vxa::OracleArchivedLogRange, SharedArchivedLogRange);
VLM_ORACLE_SHARED_ROW(BackupArchivelogDetail, SharedBackupArchivelogDetail);
VLM_ORACLE_SHARED_ROW(BackupPieceDetail, SharedBackupPieceDetail);
VLM_ORACLE_SHARED_ROW(DnfsMountDetail, SharedDnfsMountDetail);
VLM_ORACLE_SHARED_ROW(vxa::OracleTablespace, SharedOracleTablespace);
VLM_ORACLE_SHARED_ROW(vxa::OracleOnlineRedoLogDetail, SharedOnlineRedoLogDetail);
VLM_ORACLE_SHARED_ROW(vxa::OracleControlfileDetail, SharedControlfileDetail);
VLM_ORACLE_SHARED_ROW(vxa::OracleRmanOperationStatus, SharedRmanOperationStatus);
VLM_ORACLE_SHARED_ROW(vxa::OracleDatabaseIncarnationDetail, SharedDatabaseIncarnationDetail);
VLM_ORACLE_SHARED_ROW(vxa::OracleDatafileDetail, SharedDatafileDetail);
VLM_ORACLE_SHARED_ROW(vxa::OracleDatafileCopyDetail, SharedDatafileCopyDetail);
VLM_ORACLE_SHARED_ROW(vxa::OracleRecoveryAreaUsage, SharedOracleRecoveryAreaUsage);
VLM_ORACLE_SHARED_ROW(vxa::OracleDbaDataFileDetail, SharedDbaDataFileDetail);
VLM_ORACLE_SHARED_ROW(vxa::OracleDbaTblSpaceDetail, SharedDbaTblSpaceDetail);
VLM_ORACLE_SHARED_ROW(vxa::OracleAsmDiskGroupDetail, SharedOracleAsmDiskGroupDetail);
VLM_ORACLE_SHARED_ROW(vxa::OracleBackupFileDetail, SharedBackupFileDetail);
VLM_ORACLE_SHARED_ROW(vxa::OracleRmanBackupJobDetail, SharedRmanBackupJobDetail);
VLM_ORACLE_SHARED_ROW(vxa::OracleArchivedLogDetail, SharedArchivedLogDetail);
VLM_ORACLE_SHARED_ROW(vxa::OracleBackupSyncIoDetail, SharedBackupSyncIoDetail);
VLM_ORACLE_SHARED_ROW(vxa::OracleBackupAsyncIoDetail, SharedBackupAsyncIoDetail);
VLM_ORACLE_SHARED_ROW(vxa::OracleInstance, SharedOracleInstance);
VLM_ORACLE_SHARED_ROW(vxa::OracleSessionLongopsDetail, SharedSessionLongopsDetail);
VLM_ORACLE_SHARED_ROW(vxa::OracleDatabase, SharedOracleDatabase);
VLM_ORACLE_SHARED_ROW(vxa::OracleRmanStatusDetail, SharedRmanStatusDetail);

#undef VLM_ORACLE_SHARED_ROW

void ConvertRow(FieldReader& r, const SharedSequenceNumRangeDetail& s,
                vxa::OracleSequenceNumRange* h);
void ConvertRow(FieldReader& r, const SharedArchivedLogRange& s, vxa::OracleArchivedLogRange* h);
void ConvertRow(FieldReader& r, const SharedBackupArchivelogDetail& s, BackupArchivelogDetail* h);
void ConvertRow(FieldReader& r, const SharedBackupPieceDetail& s, BackupPieceDetail* h);
void ConvertRow(FieldReader& r, const SharedDnfsMountDetail& s, DnfsMountDetail* h);
void ConvertRow(FieldReader& r, const SharedOracleTablespace& s, vxa::OracleTablespace* h);
void ConvertRow(FieldReader& r, const SharedOnlineRedoLogDetail& s,
                vxa::OracleOnlineRedoLogDetail* h);
void ConvertRow(FieldReader& r, const SharedControlfileDetail& s, vxa::OracleControlfileDetail* h);
void ConvertRow(FieldReader& r, const SharedRmanOperationStatus& s,
                vxa::OracleRmanOperationStatus* h);
void ConvertRow(FieldReader& r, const SharedDatabaseIncarnationDetail& s,
                vxa::OracleDatabaseIncarnationDetail* h);
void ConvertRow(FieldReader& r, const SharedDatafileDetail& s, vxa::OracleDatafileDetail* h);
void ConvertRow(FieldReader& r, const SharedDatafileCopyDetail& s,
                vxa::OracleDatafileCopyDetail* h);
void ConvertRow(FieldReader& r, const SharedOracleRecoveryAreaUsage& s,
                vxa::OracleRecoveryAreaUsage* h);
void ConvertRow(FieldReader& r, const SharedDbaDataFileDetail& s, vxa::OracleDbaDataFileDetail* h);
void ConvertRow(FieldReader& r, const SharedDbaTblSpaceDetail& s, vxa::OracleDbaTblSpaceDetail* h);
void ConvertRow(FieldReader& r, const SharedOracleAsmDiskGroupDetail& s,
                vxa::OracleAsmDiskGroupDetail* h);
void ConvertRow(FieldReader& r, const SharedBackupFileDetail& s, vxa::OracleBackupFileDetail* h);
void ConvertRow(FieldReader& r, const SharedRmanBackupJobDetail& s,
                vxa::OracleRmanBackupJobDetail* h);
void ConvertRow(FieldReader& r, const SharedArchivedLogDetail& s, vxa::OracleArchivedLogDetail* h);
void ConvertRow(FieldReader& r, const SharedBackupSyncIoDetail& s,
                vxa::OracleBackupSyncIoDetail* h);
void ConvertRow(FieldReader& r, const SharedBackupAsyncIoDetail& s,
                vxa::OracleBackupAsyncIoDetail* h);
void ConvertRow(FieldReader& r, const SharedOracleInstance& s, vxa::OracleInstance* h);
void ConvertRow(FieldReader& r, const SharedSessionLongopsDetail& s,
                vxa::OracleSessionLongopsDetail* h);
void ConvertRow(FieldReader& r, const SharedOracleDatabase& s, vxa::OracleDatabase* h);
void ConvertRow(FieldReader& r, const SharedRmanStatusDetail& s, vxa::OracleRmanStatusDetail* h);
void ConvertRow(FieldReader& r, const SharedParameterDetail& s, ParameterDetail* h);

// ---- Result objects ---------------------------------------------------------

template <typename T>
struct SharedResult;

template <>
struct SharedResult<bool> {
  using Object = bool;
  static constexpr const char* kSuffix = kSharedMemBool;
  static Object* Construct(boost::interprocess::managed_shared_memory& segment,
                           const std::string& object) {
    return segment.construct<Object>(object.c_str())(false);
  }
  static bool Read(FieldReader&, const Object& o, bool* out) {
    *out = FieldReader::Flag(o);
    return true;
  }
};

template <>
struct SharedResult<int> {
  using Object = int32_t;
  static constexpr const char* kSuffix = kSharedMemInteger;
  static Object* Construct(boost::interprocess::managed_shared_memory& segment,
                           const std::string& object) {
    return segment.construct<Object>(object.c_str())(0);
  }
  static bool Read(FieldReader&, const Object& o, int* out) {
    *out = o;
    return true;
  }
};

template <>
struct SharedResult<std::string> {
  using Object = IpcString;
  static constexpr const char* kSuffix = kSharedMemString;
  static Object* Construct(boost::interprocess::managed_shared_memory& segment,
                           const std::string& object) {
    return segment.construct<Object>(object.c_str())(
        IpcVoidAllocator(segment.get_segment_manager()));
  }
  static bool Read(FieldReader& r, const Object& o, std::string* out) {
    *out = r.Text(o);
    return r.ok();
  }
};

template <>
struct SharedResult<ParameterDetail> {
  using Object = SharedParameterDetail;
  static constexpr const char* kSuffix = kSharedMemVector;
  static Object* Construct(boost::interprocess::managed_shared_memory& segment,
                           const std::string& object) {
    return segment.construct<Object>(object.c_str())(
        "", "", 0, "", "", "", "", 0, 0, IpcVoidAllocator(segment.get_segment_manager()));
  }
  static bool Read(FieldReader& r, const Object& o, ParameterDetail* out) {
    ConvertRow(r, o, out);
    return r.ok();
  }
};

// Vectors: the block's address and count are read once and must lie inside
// the copy before any element is read; elements are then read by index from
// that one block.
template <typename SharedElement>
struct Elements {
  const SharedElement* data = nullptr;
  size_t count = 0;
};

// v's block; r is refused when the block lies outside the copy, and then
// the caller reads none of it.
template <typename SharedElement>
Elements<SharedElement> ElementsInside(FieldReader& r, const IpcVector<SharedElement>& v) {
  const Elements<SharedElement> block{v.data(), v.size()};
  if (!r.bounds().HoldsArray(block.data, block.count)) r.Refuse();
  return block;
}

template <>
struct SharedResult<std::vector<long>> {
  using Object = IpcVector<int64_t>;
  static constexpr const char* kSuffix = kSharedMemVector;
  static Object* Construct(boost::interprocess::managed_shared_memory& segment,
                           const std::string& object) {
    return segment.construct<Object>(object.c_str())(
        IpcVoidAllocator(segment.get_segment_manager()));
  }
  static bool Read(FieldReader& r, const Object& o, std::vector<long>* out) {
    const Elements<int64_t> block = ElementsInside(r, o);
    if (!r.ok()) return false;
    out->assign(block.data, block.data + block.count);
    return true;
  }
};

template <>
struct SharedResult<std::vector<std::string>> {
  using Object = IpcVector<IpcString>;
  static constexpr const char* kSuffix = kSharedMemVector;
  static Object* Construct(boost::interprocess::managed_shared_memory& segment,
                           const std::string& object) {
    return segment.construct<Object>(object.c_str())(
        IpcVoidAllocator(segment.get_segment_manager()));
  }
  static bool Read(FieldReader& r, const Object& o, std::vector<std::string>* out) {
    const Elements<IpcString> block = ElementsInside(r, o);
    if (!r.ok()) return false;
    out->clear();
    out->reserve(block.count);
    for (size_t i = 0; i < block.count && r.ok(); ++i) out->push_back(r.Text(block.data[i]));
    return r.ok();
  }
};

template <typename Host>
struct SharedResult<std::vector<Host>> {
  using Shared = typename SharedRow<Host>::Shared;
  using Object = IpcVector<Shared>;
  static constexpr const char* kSuffix = kSharedMemVector;
  static Object* Construct(boost::interprocess::managed_shared_memory& segment,
                           const std::string& object) {
    return segment.construct<Object>(object.c_str())(
        IpcVoidAllocator(segment.get_segment_manager()));
  }
  static bool Read(FieldReader& r, const Object& o, std::vector<Host>* out) {
    const Elements<Shared> block = ElementsInside(r, o);
    if (!r.ok()) return false;
    out->clear();
    out->reserve(block.count);
    for (size_t i = 0; i < block.count && r.ok(); ++i) {
      Host h;
      ConvertRow(r, block.data[i], &h);
      out->push_back(std::move(h));
    }
    return r.ok();
  }
};

// The result object of T that lies at offset of copy, read into *value. An
// offset whose object does not fit the copy, or an object that points
// outside it, is an error naming object; *value is then unspecified.
template <typename T>
utils::Status ReadResult(const SegmentCopy& copy, size_t offset, const std::string& object,
                         T* value) {
  using Result = SharedResult<T>;
  const typename Result::Object* found = copy.template At<typename Result::Object>(offset);
  if (found == nullptr) {
    return utils::Status::FromGenericExcepshun("Result " + object +
                                               " lies outside its shared memory segment");
  }
  const MappingBounds bounds(copy);
  FieldReader reader(bounds);
  if (!Result::Read(reader, *found, value)) {
    return utils::Status::FromGenericExcepshun("Result " + object +
                                               " points outside its shared memory segment");
  }
  return utils::Status::OK();
}

}  // namespace oracle
