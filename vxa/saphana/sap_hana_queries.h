// The SAP HANA agent's query records and the builders of its catalog and
// configuration statements.
//
// The records are plain values into which the agent copies result rows.
// The builders are pure functions: they take names, values and signed 64-bit
// numbers and return the statement text; they log nothing and cannot fail.
// Every value placed between single quotes has each single quote in it
// doubled; `schema` and `file_name` are the agent's own constants and go in
// unchanged. A word that enters a LIKE pattern has '%', '_' and '\' escaped
// with '\' and the pattern then carries ESCAPE '\'; a word without those
// characters goes in as it is. Numbers are written in decimal.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent_saphana_types.h"

namespace saphana {

struct DatabaseListQueryEntity {
  std::string database_name;
  std::string active_status;
};

struct HostListQueryEntity {
  std::string host;
  std::string role;
};

struct InifileContentQueryEntity {
  std::string layer_name;
  std::string database_name;
  std::string host;
  std::string key;
  std::string value;
};

struct BackupConfigQueryEntity {
  std::string backint_executable;
};

struct BackupCatalogQueryEntity {
  int64_t backup_id = 0;
  std::string entry_type_name;
  std::string database_name;
  std::string state_name;
  std::string comment;
  std::string message;
  std::string utc_start_time;
  std::string utc_end_time;
};

struct BackupCatalogFileQueryEntity {
  int64_t backup_id = 0;
  std::string external_backup_id;
  int64_t source_id = 0;
  std::string source_type_name;
  std::string service_type_name;
  std::string host;
  int64_t backup_size = 0;
  std::string destination_path;
  std::string destination_type_name;
  int64_t redo_log_position = 0;
  int64_t first_redo_log_position = 0;
  int64_t last_redo_log_position = 0;
};

// The text with each single quote doubled, for use inside '...'.
std::string EscapeSqlLiteral(const std::string& text);

// The column list and source of the backup catalog queries, beginning with
// a blank: " BACKUP_ID, ... FROM <schema>.M_BACKUP_CATALOG WHERE
// DATABASE_NAME = '<database_name>'".
std::string GetBackupCatalogEntryParameters(const std::string& schema,
                                            const std::string& database_name);

// Sets one configuration parameter: at the SYSTEM layer for "SYSTEMDB"
// (exactly), otherwise at the DATABASE layer of the named database.
std::string ConfigureHanaQuery(const std::string& file_name, const std::string& database_name,
                               const std::string& section, const std::string& key,
                               const std::string& value);

// Removes one configuration parameter from a layer ("SYSTEM" takes no name).
std::string UnconfigureHanaQuery(const std::string& file_name, const std::string& layer,
                                 const std::string& layer_name, const std::string& section,
                                 const std::string& key);

// " AND BACKUP_ID = '<id>'", or "" for a negative id.
std::string BuildBackupIdFilter(int64_t backup_id);

// The backup catalog query; -1 (or "" for the time stamp) leaves a filter
// out.
std::string BuildGetBackupCatalogEntriesQuery(const std::string& schema,
                                              const std::string& database_name,
                                              const std::vector<std::string>& entry_types,
                                              int64_t backup_id, int64_t after_backup_id,
                                              const std::string& after_timestamp,
                                              int64_t num_entries_limit);

// The backup file catalog query for the ids from min_backup_id to
// max_backup_id, both included; a bound that is not given adds no condition.
std::string BuildGetBackupFileCatalogEntriesQuery(const std::string& schema,
                                                  const std::string& database_name,
                                                  const std::vector<std::string>& path_words,
                                                  int64_t backup_id, int64_t min_backup_id,
                                                  int64_t max_backup_id);

// Precedence of the configuration layers: DEFAULT 0, SYSTEM 1, HOST 2,
// DATABASE 3.
const std::unordered_map<std::string, int>& ConfigLayerPrecedence();

// The keyword that follows "BACKUP DATA " for a backup type: FULL "",
// INCREMENTAL "INCREMENTAL", DIFFERENTIAL "DIFFERENTIAL".
const std::map<vxa::SapHanaBackupType::type, std::string>& BackupTypeKeywords();

// Host names that count as invalid: "" and "not mapped".
const std::unordered_set<std::string>& InvalidHostNames();

}  // namespace saphana
