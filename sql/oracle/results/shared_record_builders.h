// The shared record that carries one source record of a record-vector
// result, built as ora_helper hands it to the result segment.
//
// MakeSharedRecord(source, allocator) returns a new shared record whose
// texts are interprocess strings of allocator's segment, each holding the
// source text up to its first NUL character, in the field order the shared
// record declares. Numbers and flags are copied unchanged, except the two
// values carried in 32 bits (inst_id of a database, archived_log_size_mb of
// an archived-log range), of which the low 32 bits are kept. Enumerations
// become the texts of the channel's converters (oracle_enums.h). Fields no
// shared record carries (a database's sid, an instance's thread_num, ...) and
// every isset flag are neither read nor written. A backup I/O record is built
// in two stages: its common part first, then the detail record from a copy
// of that part and the detail's own numbers.
//
// The only failure is the segment's allocator running out of room
// (boost::interprocess::bad_alloc); nothing is left allocated then.
#pragma once

#include "agent_oracle_types.h"
#include "vxa/oracle/channel/oracle_records.h"
#include "vxa/oracle/channel/shared_records.h"

namespace oracle {

SharedOracleDatabase MakeSharedRecord(const vxa::OracleDatabase& r, const IpcVoidAllocator& a);
SharedOracleInstance MakeSharedRecord(const vxa::OracleInstance& r, const IpcVoidAllocator& a);
SharedOracleTablespace MakeSharedRecord(const vxa::OracleTablespace& r,
                                        const IpcVoidAllocator& a);
SharedDatabaseIncarnationDetail MakeSharedRecord(const vxa::OracleDatabaseIncarnationDetail& r,
                                                 const IpcVoidAllocator& a);
SharedDbaTblSpaceDetail MakeSharedRecord(const vxa::OracleDbaTblSpaceDetail& r,
                                         const IpcVoidAllocator& a);
SharedDbaDataFileDetail MakeSharedRecord(const vxa::OracleDbaDataFileDetail& r,
                                         const IpcVoidAllocator& a);

SharedRmanBackupJobDetail MakeSharedRecord(const vxa::OracleRmanBackupJobDetail& r,
                                           const IpcVoidAllocator& a);
SharedRmanStatusDetail MakeSharedRecord(const vxa::OracleRmanStatusDetail& r,
                                        const IpcVoidAllocator& a);
SharedRmanOperationStatus MakeSharedRecord(const vxa::OracleRmanOperationStatus& r,
                                           const IpcVoidAllocator& a);
SharedBackupPieceDetail MakeSharedRecord(const BackupPieceDetail& r, const IpcVoidAllocator& a);
SharedBackupArchivelogDetail MakeSharedRecord(const BackupArchivelogDetail& r,
                                              const IpcVoidAllocator& a);
SharedBackupFileDetail MakeSharedRecord(const vxa::OracleBackupFileDetail& r,
                                        const IpcVoidAllocator& a);
SharedSessionLongopsDetail MakeSharedRecord(const vxa::OracleSessionLongopsDetail& r,
                                            const IpcVoidAllocator& a);

SharedArchivedLogDetail MakeSharedRecord(const vxa::OracleArchivedLogDetail& r,
                                         const IpcVoidAllocator& a);
SharedArchivedLogRange MakeSharedRecord(const vxa::OracleArchivedLogRange& r,
                                        const IpcVoidAllocator& a);
SharedSequenceNumRangeDetail MakeSharedRecord(const vxa::OracleSequenceNumRange& r,
                                              const IpcVoidAllocator& a);
SharedOnlineRedoLogDetail MakeSharedRecord(const vxa::OracleOnlineRedoLogDetail& r,
                                           const IpcVoidAllocator& a);
SharedBackupIoBase MakeSharedRecord(const vxa::OracleBackupIoBase& r, const IpcVoidAllocator& a);
SharedBackupAsyncIoDetail MakeSharedRecord(const vxa::OracleBackupAsyncIoDetail& r,
                                           const IpcVoidAllocator& a);
SharedBackupSyncIoDetail MakeSharedRecord(const vxa::OracleBackupSyncIoDetail& r,
                                          const IpcVoidAllocator& a);

SharedDatafileDetail MakeSharedRecord(const vxa::OracleDatafileDetail& r,
                                      const IpcVoidAllocator& a);
SharedDatafileCopyDetail MakeSharedRecord(const vxa::OracleDatafileCopyDetail& r,
                                          const IpcVoidAllocator& a);
SharedControlfileDetail MakeSharedRecord(const vxa::OracleControlfileDetail& r,
                                         const IpcVoidAllocator& a);
SharedOracleAsmDiskGroupDetail MakeSharedRecord(const vxa::OracleAsmDiskGroupDetail& r,
                                                const IpcVoidAllocator& a);
SharedOracleRecoveryAreaUsage MakeSharedRecord(const vxa::OracleRecoveryAreaUsage& r,
                                               const IpcVoidAllocator& a);
SharedDnfsMountDetail MakeSharedRecord(const DnfsMountDetail& r, const IpcVoidAllocator& a);

}  // namespace oracle
