// Names of the three shared-memory segments of one Oracle statement, of the
// objects inside them, and the command line that starts ora_helper; shared
// by host_agent and ora_helper.
//
// For a base name B: segment B holds the result object (B + "Vector",
// "String", "Integer" or "Bool"), segment B + "STR" the strings B +
// "QueryString" and B + "ErrString", segment B + "ENVVARS" the vector B +
// "EnvVarsVector". Object names are formed from B itself, never from the
// name of the segment that holds them.
//
// B is a query prefix, "OraMem", the SID without "_", "$", "#", "+" and NUL,
// and a nanosecond time stamp in decimal (oracle::OracleAgent::
// GetSharedMemoryNameUnique). The stamps come from UniqueNameTimestamp, which
// never hands out one value twice in a process.
//
// BuildOracleQueryStatement returns one shell line; the four caller values in
// it (base name, user, SID, Oracle home) are single-quoted
// (platform::ShellQuote), so each reaches the helper as exactly one argument
// with exactly its text. BuildOracleQueryArgv gives the same words as the
// argument vector the host execs the helper with (no shell between). All
// functions are reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vxa/oracle/channel/oracle_enums.h"
#include "vxa/oracle/channel/query_result_callback_type.h"

namespace oracle {

constexpr char kSharedMemoryNameBase[] = "OraMem";
constexpr char kStringSegmentSharedMemSuffix[] = "STR";
constexpr char kEnvVarsSegmentSharedMemSuffix[] = "ENVVARS";
constexpr char kSharedMemQueryString[] = "QueryString";
constexpr char kSharedMemErrString[] = "ErrString";
constexpr char kSharedMemEnvVarsVector[] = "EnvVarsVector";
constexpr char kSharedMemVector[] = "Vector";
constexpr char kSharedMemString[] = "String";
constexpr char kSharedMemInteger[] = "Integer";
constexpr char kSharedMemBool[] = "Bool";

constexpr int32_t kSharedMemorySize4M = 4194304;
constexpr int32_t kSharedMemorySize128K = 131072;
constexpr int32_t kStringSegmentSharedMemorySize = 1048576;
constexpr int32_t kEnvVarsSegmentSharedMemorySize = 1048576;

constexpr char kOracleBinaryPath[] = "/usr/bin/velmor/ora_helper";
constexpr char kSharedMemoryNameFlag[] = "--shared_memory_name";
constexpr char kAsUserFlag[] = "--as_user";
constexpr char kSessionModeFlag[] = "--session_mode";
constexpr char kOracleSidFlag[] = "--oracle_sid";
constexpr char kOracleHomeFlag[] = "--oracle_home";
constexpr char kCallbackTypeFlag[] = "--callback_type";
constexpr char kVerboseFlag[] = "--v";
constexpr char kLogtostderrFlag[] = "--logtostderr";
constexpr char kOracleLogFile[] = "/var/log/velmor/oracle-sql.log";

// Query prefixes whose queries use the 4 MiB result segment.
constexpr char kBackupAsyncIoSharedMemoryPrefix[] = "BackupAsyncIo";
constexpr char kBackupSyncIoSharedMemoryPrefix[] = "BackupSyncIo";
constexpr char kBackupFileSharedMemoryPrefix[] = "BackupFile";
constexpr char kBackupPieceSharedMemoryPrefix[] = "BackupPiece";
constexpr char kDataGuardConfigSharedMemoryPrefix[] = "DataGuardConfig";
constexpr char kDatafileSharedMemoryPrefix[] = "Datafile";
constexpr char kDatafileCopySharedMemoryPrefix[] = "DatafileCopy";
constexpr char kDbaTblspaceSharedMemoryPrefix[] = "DbaTblspace";
constexpr char kOnlineRedoLogDetailsSharedMemoryPrefix[] = "OnlineRedoLogDetails";
constexpr char kSessionLongopsSharedMemoryPrefix[] = "SessionLongops";
constexpr char kTablespaceSharedMemoryPrefix[] = "Tablespace";
constexpr char kTempfileSharedMemoryPrefix[] = "Tempfile";
// Query prefixes whose queries use the 128 KiB result segment.
constexpr char kAlertLogsDirSharedMemoryPrefix[] = "AlertLogsDir";
constexpr char kArcLogSharedMemoryPrefix[] = "ArcLog";
constexpr char kArcLogRangesSharedMemoryPrefix[] = "ArcLogRanges";
constexpr char kArchiveDestSharedMemoryPrefix[] = "ArchiveDest";
constexpr char kAsmDskGrpSharedMemoryPrefix[] = "AsmDskGrp";
constexpr char kBackupArchivelogSharedMemoryPrefix[] = "BackupArchivelog";
constexpr char kCheckDnfsPackageSharedMemoryPrefix[] = "CheckDnfsPackage";
constexpr char kCheckRacOrStandAloneSharedMemoryPrefix[] = "CheckRacOrStandAlone";
constexpr char kControlfileSharedMemoryPrefix[] = "Controlfile";
constexpr char kDatabaseBlockCorruptionSharedMemoryPrefix[] = "DatabaseBlockCorruption";
constexpr char kDatabaseIncarnationSharedMemoryPrefix[] = "DatabaseIncarnation";
constexpr char kDatabaseOpenModeSharedMemoryPrefix[] = "DatabaseOpenMode";
constexpr char kDatafilesSizeMBSharedMemoryPrefix[] = "DatafilesSize";
constexpr char kDbCheckSharedMemoryPrefix[] = "DbCheck";
constexpr char kDbDetailSharedMemoryPrefix[] = "DbDetail";
constexpr char kDbDetailWithCdbSharedMemoryPrefix[] = "DbDetailWithCdb";
constexpr char kDbUniqueNameSharedMemoryPrefix[] = "DbUniqueName";
constexpr char kDbaDataFileSharedMemoryPrefix[] = "DbaDataFile";
constexpr char kDbaSegmentsSizeMBSharedMemoryPrefix[] = "DbaSegmentsSize";
constexpr char kDnfsMountsSharedMemoryPrefix[] = "DnfsMounts";
constexpr char kDnfsUnmountSharedMemoryPrefix[] = "DnfsUnmount";
constexpr char kGetDbRoleSharedMemoryPrefix[] = "GetDbRole";
constexpr char kGetTimeFromScnSharedMemoryPrefix[] = "GetTimeFromScn";
constexpr char kInstanceSharedMemoryPrefix[] = "Instance";
constexpr char kInstanceNumberSharedMemoryPrefix[] = "InstanceNumber";
constexpr char kIsCdbSupportedSharedMemoryPrefix[] = "IsCdbSupported";
constexpr char kIsExadataSharedMemoryPrefix[] = "IsExadata";
constexpr char kLogArchiveConfigSharedMemoryPrefix[] = "LogArchiveConfig";
constexpr char kParameterSharedMemoryPrefix[] = "Parameter";
constexpr char kRecoveryAreaUsageSharedMemoryPrefix[] = "RecoveryAreaUsage";
constexpr char kRmanBackupJobSharedMemoryPrefix[] = "RmanBackupJob";
constexpr char kRmanOperationStatusSharedMemoryPrefix[] = "RmanOperationStatus";
constexpr char kRmanStatusSharedMemoryPrefix[] = "RmanStatus";
constexpr char kRmanStatusRecidSharedMemoryPrefix[] = "RmanStatusRecid";
constexpr char kSequenceNumsForThreadSharedMemoryPrefix[] = "SequenceNumsForThread";
constexpr char kSwitchLogFilesSharedMemoryPrefix[] = "SwitchLogFiles";
constexpr char kThreadNumsSharedMemoryPrefix[] = "ThreadNums";
constexpr char kDbVersionSharedMemoryPrefix[] = "Version";

// Every query prefix above, for recognising the channel's segment names.
constexpr const char* kQuerySharedMemoryPrefixes[] = {
    kBackupAsyncIoSharedMemoryPrefix, kBackupSyncIoSharedMemoryPrefix,
    kBackupFileSharedMemoryPrefix, kBackupPieceSharedMemoryPrefix,
    kDataGuardConfigSharedMemoryPrefix, kDatafileSharedMemoryPrefix,
    kDatafileCopySharedMemoryPrefix, kDbaTblspaceSharedMemoryPrefix,
    kOnlineRedoLogDetailsSharedMemoryPrefix, kSessionLongopsSharedMemoryPrefix,
    kTablespaceSharedMemoryPrefix, kTempfileSharedMemoryPrefix, kAlertLogsDirSharedMemoryPrefix,
    kArcLogSharedMemoryPrefix, kArcLogRangesSharedMemoryPrefix, kArchiveDestSharedMemoryPrefix,
    kAsmDskGrpSharedMemoryPrefix, kBackupArchivelogSharedMemoryPrefix,
    kCheckDnfsPackageSharedMemoryPrefix, kCheckRacOrStandAloneSharedMemoryPrefix,
    kControlfileSharedMemoryPrefix, kDatabaseBlockCorruptionSharedMemoryPrefix,
    kDatabaseIncarnationSharedMemoryPrefix, kDatabaseOpenModeSharedMemoryPrefix,
    kDatafilesSizeMBSharedMemoryPrefix, kDbCheckSharedMemoryPrefix, kDbDetailSharedMemoryPrefix,
    kDbDetailWithCdbSharedMemoryPrefix, kDbUniqueNameSharedMemoryPrefix,
    kDbaDataFileSharedMemoryPrefix, kDbaSegmentsSizeMBSharedMemoryPrefix,
    kDnfsMountsSharedMemoryPrefix, kDnfsUnmountSharedMemoryPrefix, kGetDbRoleSharedMemoryPrefix,
    kGetTimeFromScnSharedMemoryPrefix, kInstanceSharedMemoryPrefix,
    kInstanceNumberSharedMemoryPrefix, kIsCdbSupportedSharedMemoryPrefix,
    kIsExadataSharedMemoryPrefix, kLogArchiveConfigSharedMemoryPrefix, kParameterSharedMemoryPrefix,
    kRecoveryAreaUsageSharedMemoryPrefix, kRmanBackupJobSharedMemoryPrefix,
    kRmanOperationStatusSharedMemoryPrefix, kRmanStatusSharedMemoryPrefix,
    kRmanStatusRecidSharedMemoryPrefix, kSequenceNumsForThreadSharedMemoryPrefix,
    kSwitchLogFilesSharedMemoryPrefix, kThreadNumsSharedMemoryPrefix, kDbVersionSharedMemoryPrefix,
};

// The id as it stands in a base name: every "_", "$", "#", "+" and NUL
// removed, in that order.
std::string CleanSharedMemoryId(const std::string& id);

// A time stamp for a new base name: the wall clock in nanoseconds since the
// epoch, or one more than the last stamp handed out in this process when the
// clock reads no later than that (it repeated or stepped back). Stamps rise
// strictly across all threads.
int64_t UniqueNameTimestamp();
// The same with clock_nanos as the clock's reading.
int64_t UniqueNameTimestamp(int64_t clock_nanos);

// prefix + "OraMem" + CleanSharedMemoryId(id) + the decimal time stamp.
std::string MakeSharedMemoryName(const std::string& prefix, const std::string& id,
                                 int64_t timestamp);

// The helper's command line: the helper path, then "--shared_memory_name" B,
// "--as_user" user, "--session_mode" mode text, "--oracle_sid" SID (as given),
// "--oracle_home" home, "--callback_type" callback text, "--v" the process's
// logging verbosity, and "--logtostderr" last, joined with single blanks.
std::string BuildOracleQueryStatement(const std::string& name, const std::string& as_user,
                                      const UserOperationMode& mode, const std::string& sid,
                                      const std::string& oracle_home,
                                      const QueryResultCallbackType::Type& callback_type);
// The same words as an argument vector for exec (argv[0] the helper path),
// each value exactly as given, unquoted.
std::vector<std::string> BuildOracleQueryArgv(const std::string& name, const std::string& as_user,
                                              const UserOperationMode& mode,
                                              const std::string& sid,
                                              const std::string& oracle_home,
                                              const QueryResultCallbackType::Type& callback_type);

}  // namespace oracle
