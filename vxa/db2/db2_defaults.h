// db2::Db2Defaults_t: the constant Db2 defaults that the Db2 handler, the Db2
// agent and its parser share: the labels of "list db directory" entries that
// are kept, with the keys they are stored under, and the version a discovery
// response reports. Each source file that reads them holds its own constant
// instance (all are equal); they never change.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace db2 {

struct Db2Defaults_t {
  Db2Defaults_t()
      : db_directory_keys(3),
        discovery_version(1) {
    db_directory_keys.emplace("Database alias", "DB_ALIAS");
    db_directory_keys.emplace("Database name", "DB_NAME");
    db_directory_keys.emplace("Catalog database partition number", "CATALOG_NODE");
  }

  std::unordered_map<std::string, std::string> db_directory_keys;
  int32_t discovery_version;
};

}  // namespace db2
