#include "vxa/saphana/sap_hana_queries.h"

#include <limits>

namespace saphana {
namespace {

// A word for LIKE '%...%': the LIKE wildcards and the escape character are
// escaped; *needs_escape tells whether the pattern needs its ESCAPE clause.
std::string EscapeLikeWord(const std::string& word, bool* needs_escape) {
  std::string out;
  *needs_escape = false;
  for (char c : word) {
    if (c == '%' || c == '_' || c == '\\') {
      out += '\\';
      *needs_escape = true;
    }
    out += c;
  }
  return EscapeSqlLiteral(out);
}

}  // namespace

std::string EscapeSqlLiteral(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string GetBackupCatalogEntryParameters(const std::string& schema,
                                            const std::string& database_name) {
  return std::string(" BACKUP_ID, ENTRY_TYPE_NAME,") +
         " DATABASE_NAME, STATE_NAME, COMMENT, MESSAGE," +
         " TO_NVARCHAR(TO_SECONDDATE(UTC_START_TIME)), " +
         "TO_NVARCHAR(TO_SECONDDATE(UTC_END_TIME)) FROM " + schema +
         ".M_BACKUP_CATALOG WHERE DATABASE_NAME = '" + EscapeSqlLiteral(database_name) + "'";
}

std::string ConfigureHanaQuery(const std::string& file_name, const std::string& database_name,
                               const std::string& section, const std::string& key,
                               const std::string& value) {
  const std::string layer = database_name == "SYSTEMDB"
                                ? std::string("SYSTEM")
                                : "DATABASE', '" + EscapeSqlLiteral(database_name);
  return "ALTER SYSTEM ALTER CONFIGURATION('" + file_name + "','" + layer + "') SET ('" +
         EscapeSqlLiteral(section) + "','" + EscapeSqlLiteral(key) + "')='" +
         EscapeSqlLiteral(value) + "' WITH RECONFIGURE";
}

std::string UnconfigureHanaQuery(const std::string& file_name, const std::string& layer,
                                 const std::string& layer_name, const std::string& section,
                                 const std::string& key) {
  const std::string name =
      layer == "SYSTEM" ? std::string() : "', '" + EscapeSqlLiteral(layer_name);
  return "ALTER SYSTEM ALTER CONFIGURATION('" + file_name + "','" + EscapeSqlLiteral(layer) + name +
         "') UNSET ('" + EscapeSqlLiteral(section) + "','" + EscapeSqlLiteral(key) +
         "') WITH RECONFIGURE";
}

std::string BuildBackupIdFilter(int64_t backup_id) {
  if (backup_id < 0) return std::string();
  return " AND BACKUP_ID = '" + std::to_string(backup_id) + "'";
}

std::string BuildGetBackupCatalogEntriesQuery(const std::string& schema,
                                              const std::string& database_name,
                                              const std::vector<std::string>& entry_types,
                                              int64_t backup_id, int64_t after_backup_id,
                                              const std::string& after_timestamp,
                                              int64_t num_entries_limit) {
  std::string time_filter;
  if (!after_timestamp.empty()) {
    time_filter = std::string(" AND ") + "TO_SECONDDATE(UTC_START_TIME) > '" +
                  EscapeSqlLiteral(after_timestamp) + "'";
  }
  std::string lower_bound;
  if (after_backup_id >= 0) {
    lower_bound = " AND BACKUP_ID > '" + std::to_string(after_backup_id) + "'";
  }
  const std::string id_filter = BuildBackupIdFilter(backup_id);
  std::string type_filter;
  if (!entry_types.empty()) {
    type_filter = " AND (ENTRY_TYPE_NAME = '" + EscapeSqlLiteral(entry_types[0]) + "'";
    for (size_t i = 1; i < entry_types.size(); ++i) {
      type_filter += " OR ENTRY_TYPE_NAME = '" + EscapeSqlLiteral(entry_types[i]) + "'";
    }
    type_filter += ")";
  }
  std::string limit;
  if (num_entries_limit >= 0) limit = " TOP " + std::to_string(num_entries_limit);
  return "SELECT" + limit + GetBackupCatalogEntryParameters(schema, database_name) + type_filter +
         id_filter + lower_bound + time_filter + " ORDER BY BACKUP_ID ASC";
}

std::string BuildGetBackupFileCatalogEntriesQuery(const std::string& schema,
                                                  const std::string& database_name,
                                                  const std::vector<std::string>& path_words,
                                                  int64_t backup_id, int64_t min_backup_id,
                                                  int64_t max_backup_id) {
  std::string upper_bound;
  if (max_backup_id >= 0 && max_backup_id < std::numeric_limits<int64_t>::max()) {
    upper_bound = " AND BACKUP_ID < '" + std::to_string(max_backup_id + 1) + "'";
  }
  std::string lower_bound;
  if (min_backup_id >= 1) {
    lower_bound = " AND BACKUP_ID > '" + std::to_string(min_backup_id - 1) + "'";
  }
  const std::string id_filter = BuildBackupIdFilter(backup_id);
  std::string path_filter;
  for (size_t i = 0; i < path_words.size(); ++i) {
    bool needs_escape = false;
    const std::string word = EscapeLikeWord(path_words[i], &needs_escape);
    path_filter += i == 0 ? " AND (" : "OR ";
    path_filter += "UPPER(DESTINATION_PATH) LIKE '%" + word + "%'";
    if (needs_escape) path_filter += " ESCAPE '\\'";
  }
  if (!path_filter.empty()) path_filter += ")";
  return std::string("SELECT BACKUP_ID, EXTERNAL_BACKUP_ID, SOURCE_ID,") +
         " SOURCE_TYPE_NAME, HOST, BACKUP_SIZE, DESTINATION_PATH," +
         " DESTINATION_TYPE_NAME, REDO_LOG_POSITION, FIRST_REDO_LOG_POSITION," +
         " LAST_REDO_LOG_POSITION, SERVICE_TYPE_NAME FROM " + schema +
         ".M_BACKUP_CATALOG_FILES WHERE DATABASE_NAME = '" + EscapeSqlLiteral(database_name) + "'" +
         path_filter + id_filter + lower_bound + upper_bound + " ORDER BY BACKUP_ID ASC";
}

const std::unordered_map<std::string, int>& ConfigLayerPrecedence() {
  static const auto* const precedence = new std::unordered_map<std::string, int>{
      {"DEFAULT", 0}, {"SYSTEM", 1}, {"HOST", 2}, {"DATABASE", 3}};
  return *precedence;
}

const std::map<vxa::SapHanaBackupType::type, std::string>& BackupTypeKeywords() {
  static const auto* const keywords = new std::map<vxa::SapHanaBackupType::type, std::string>{
      {vxa::SapHanaBackupType::FULL, ""},
      {vxa::SapHanaBackupType::INCREMENTAL, "INCREMENTAL"},
      {vxa::SapHanaBackupType::DIFFERENTIAL, "DIFFERENTIAL"}};
  return *keywords;
}

const std::unordered_set<std::string>& InvalidHostNames() {
  static const auto* const names = new std::unordered_set<std::string>{"", "not mapped"};
  return *names;
}

}  // namespace saphana
