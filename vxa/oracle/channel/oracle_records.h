// Plain host-side records of the Oracle agent that are result types of the
// query channel (the others are the agent's Oracle records of
// agent_oracle.thrift). Public members, no behaviour.
#pragma once

#include <cstdint>
#include <string>

namespace oracle {

// BTYPE_KEY and SEQUENCE# of V$BACKUP_ARCHIVELOG_DETAILS.
struct BackupArchivelogDetail {
  int64_t btype_key = 0;
  int64_t sequence_num = 0;
};

// Backup set key, backup piece key and piece file name.
struct BackupPieceDetail {
  int64_t bs_key = 0;
  int64_t bp_key = 0;
  std::string fname;
};

// SVRNAME and DIRNAME of V$DNFS_SERVERS.
struct DnfsMountDetail {
  std::string svrname;
  std::string dirname;
};

// The values of the V$PARAMETER parameters of the same names.
struct ParameterDetail {
  std::string audit_file_dest;
  std::string db_recovery_file_dest;
  int64_t db_recovery_file_dest_size = 0;
  std::string spfile;
  std::string db_name;
  std::string db_unique_name;
  std::string compatible;
  int32_t db_block_size = 0;
  int32_t db_files = 0;
};

}  // namespace oracle
