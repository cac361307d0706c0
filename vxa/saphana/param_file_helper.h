// saphana::ParamFileHelper: writes the section of one database in its backint
// parameter file, the INI file that SAP HANA hands to the backint program
// with "-p" and that hana_backint reads to learn which database it serves
// and which cluster nodes it talks to.
//
// The section is named by the database name (stored lower-cased by the INI
// kit) and holds, in this order when it is made: db_id, sid,
// instance_number, port, query_timeout_secs (decimal) and node_ips (the
// addresses sorted as texts, duplicates dropped, each followed by ",").
// Other sections of the file, and other keys of this section, are kept; the
// file is regenerated in the kit's pretty form, so comments and blank lines
// of an existing file are not carried over.
//
// CreateOrUpdateParamfileHelper:
// - refuses, without touching the file, a database name that is not made of
//   letters, digits and "_" (it names the file and the section), a value
//   holding a line break (CR or LF) or NUL, and a node address that is not an
//   IPv4 or IPv6 address;
// - reads the existing file with ReadParamFile; only a missing file (ENOENT)
//   counts as absent, any other read failure (unreadable, a link, not a
//   regular file, over the kit's bounds) fails without writing;
// - leaves the file untouched (mtime included) when every value is current;
// - otherwise replaces the file through the suite's one rewrite writer: a
//   temporary file in the same directory gets the old file's owner, group
//   and mode (a new file is 0600, owned by the writer; the SAP HANA agent
//   sets owner and mode afterwards), is synced and renamed over it. A failed
//   rewrite gives "Failed to refresh paramfile" and keeps the old file.
// The whole read-modify-write holds the file's ScopedParamFileLock, which
// the restore-section edits of the same file take too.
//
// The helper has no state; its operations are const and may run on any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/ini_file.h"
#include "utils/status.h"

namespace saphana {

// Keys of the database section, in the order they are written.
extern const char kParamDbIdKey[];
extern const char kParamSidKey[];
extern const char kParamInstanceNumberKey[];
extern const char kParamPortKey[];
extern const char kParamQueryTimeoutSecsKey[];
extern const char kParamNodeIpsKey[];

// True for a non-empty name of ASCII letters, digits and "_".
bool IsValidParamFileDatabaseName(const std::string& name);

// Reads the parameter file at path into *ini as the INI kit's reader does,
// but never through a link: the file lives in a directory the database's
// administrator owns, so a link (or a FIFO, device or directory) planted at
// the path is refused, -ELOOP or -EINVAL, and its target is never opened.
// A missing file keeps -ENOENT. *ini is left unchanged on failure.
utils::Status ReadParamFile(const std::string& path, utils::ini::IniFile* ini);

class ParamFileHelper {
 public:
  // The addresses in ascending byte order without duplicates, each followed
  // by ","; "" for none.
  std::string SerializeNodeIps(const std::vector<std::string>& node_ips) const;

  // Creates or refreshes the section `section` of the file at
  // paramfile_path (see the header's comment). OK, or a failure: "Failed to
  // refresh paramfile" for an empty path, an unreadable existing file or a
  // failed rewrite (the cause, when there is one, carries the errno); a
  // refused name or value names what was refused.
  utils::Status CreateOrUpdateParamfileHelper(const std::string& sid, const std::string& port,
                                              const std::string& instance_number,
                                              int32_t query_timeout_secs,
                                              const std::string& section,
                                              const std::string& db_id,
                                              const std::vector<std::string>& node_ips,
                                              const std::string& paramfile_path) const;
};

}  // namespace saphana
