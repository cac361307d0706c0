// Reading and checking hana_backint_legacy's INI parameter file.
//
//  - IniFile: the whole file as inih reads it (lines of at most 199
//    characters, section and key names cut to 49, BOM, comments, inline ";"
//    comments, indented continuation lines, repeated keys joined with "\n").
//    Values are found by lower-cased section and key; Sections() lists every
//    section, as written, that holds at least one key line. ParseError() is
//    0, -1 when the file cannot be opened (or is over kMaxParamFileBytes), or
//    the number of the first bad line; OpenError() says why a file could
//    not be read (the errno text, or that it is over the limit). The file is
//    opened close-on-exec;
//    GroupOrOtherReadable() tells whether its mode lets group or others read.
//  - ParseParamFile fills a new backint_params from the file: section
//    "velmor" (with its file defaults), "user" (the password deciphered) and
//    one database block per other section; the read_* and live_mount keys
//    only when the call reads data (restore, inquire). The password key is
//    kDefaultPasswordKey unless "velmor" names a key file with
//    `password_key_file`: its content (blanks trimmed) must then be a valid
//    key, else the password stays empty. The key is never logged; a
//    parameter file or key file readable by group or others gets a WARNING.
//    Result: the reader's result (the caller leaves the decision to the
//    validation).
//  - ValidateParams checks the record for the function of the call (-f) and
//    answers 0 or -1 with the ERROR lines of the checks; besides the host,
//    user, password, log size, certificate and database checks it refuses
//    max_num_workers, backup_chunk_size, restore_chunk_size and the two REST
//    limits below 1.
//  - GetDatabaseNames: the sections other than "velmor" and "user", in
//    ascending byte order.
// Log source "param_handler". Main thread only, before other threads exist.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hana_backint_legacy/backint_params.h"

namespace backint {

constexpr char kVelmorSection[] = "velmor";
constexpr char kUserSection[] = "user";
constexpr char kPasswordKeyFileKey[] = "password_key_file";
// Section "velmor": the REST calls' connect limit, stall limit (seconds
// without a byte) and overall limit of one call, all at least 1.
constexpr char kRestConnectTimeoutKey[] = "rest_connect_timeout_sec";
constexpr char kRestStallTimeoutKey[] = "rest_stall_timeout_sec";
constexpr char kRestCallTimeoutKey[] = "rest_call_timeout_sec";
constexpr int32_t kDefaultRestConnectTimeoutSec = 30;
constexpr int32_t kDefaultRestStallTimeoutSec = 300;
constexpr int32_t kDefaultRestCallTimeoutSec = 300;
constexpr size_t kMaxParamFileBytes = 1 << 20;
constexpr size_t kMaxKeyFileBytes = 4096;

class IniFile {
 public:
  explicit IniFile(const std::string& path);

  int ParseError() const { return error_; }
  const std::string& OpenError() const { return open_error_; }
  bool GroupOrOtherReadable() const { return group_or_other_readable_; }
  bool HasValue(const std::string& section, const std::string& name) const;
  std::string Get(const std::string& section, const std::string& name,
                  const std::string& default_value) const;
  // strtol base 0; the default when no digit is read.
  long GetInteger(const std::string& section, const std::string& name, long default_value) const;
  bool GetBoolean(const std::string& section, const std::string& name, bool default_value) const;
  const std::set<std::string>& Sections() const { return sections_; }

 private:
  static int Handler(void* user, const char* section, const char* name, const char* value);
  static std::string MakeKey(const std::string& section, const std::string& name);

  int error_ = 0;
  std::string open_error_;
  bool group_or_other_readable_ = false;
  std::map<std::string, std::string> values_;
  std::set<std::string> sections_;
};

int32_t ParseParamFile(backint_params& params, const std::string& path, bool reads_data);
int32_t ValidateParams(const backint_params& params, const std::string& function);
std::vector<std::string> GetDatabaseNames(const IniFile& reader);

}  // namespace backint
