// Helpers of the SAP HANA agent around its ODBC connection.
//
// ConvertToOdbcConnectionProperties turns the cluster's connection record
// into the ODBC description of sql/saphana/database.h: UID and PWD from the
// record, SERVERNODE localhost:<port>, DRIVER, HDBUSERSTOREKEY when given,
// and the TLS keys only when encryption is asked for. It logs the record
// without its password and cannot fail.
//
// GetSapSecDirPath asks the system's administration user (<sid in lower
// case>adm) for its secure directory, the value of SECUDIR in that user's
// login environment, through /bin/su under the time-out of flag
// secudir_cmd_timeout_sec; flag sec_dir_cmd, when set, is run in its place
// unchanged. Either line runs in a session of its own with none of this
// process's descriptors: its standard error comes back on a pipe and is
// logged (utils::misc::ExecUserSwitchWithOutputAndTimeout), and of its
// standard output at most kMaxUserSwitchAnswerBytes are kept, the rest read
// and dropped with one WARNING. Without the override the SID must consist
// of letters, digits,
// '_', '-' and '.', and the user must exist, not be root and not begin with
// '-'; nothing runs otherwise. A failed command is an errno status (minus
// the absolute exit value), an empty answer an errno status too. The answer,
// white space off both ends, is taken only when it is one absolute path of
// at most kMaxSecuDirBytes without control bytes; anything else (several
// lines, a relative path, a forged log line) fails with "SECUDIR of <user>
// is not an absolute path: <value>" (control bytes shown as '?', cut), the
// same errno status as the empty answer, so the connection never gets it.
// Both functions keep no state and may run on any thread.
#pragma once

#include <gflags/gflags.h>

#include <string>

#include "agent_saphana_types.h"
#include "sql/saphana/database.h"
#include "utils/status.h"

DECLARE_string(sec_dir_cmd);
DECLARE_int32(secudir_cmd_timeout_sec);

namespace saphana {

// Suffix of the administration user's name after the lower-cased SID.
extern const char kAdm[];
// The environment variable that names SAP's secure directory.
extern const char kSecuDir[];

// The most of a `su -` line's standard output that root keeps: its answers
// (an "operation mode" line, a path) are short, and a less-trusted user's
// login scripts print what they like.
constexpr size_t kMaxUserSwitchAnswerBytes = 1u << 20;
// The longest SECUDIR taken.
constexpr size_t kMaxSecuDirBytes = 4096;

// The ODBC connection-string keys the conversion uses.
struct ODBCConnectionKeys_t {
  const std::string kServerNode = "SERVERNODE";
  const std::string kDriver = "DRIVER";
  const std::string kHdbUserStoreKey = "HDBUSERSTOREKEY";
  const std::string kEncrypt = "ENCRYPT";
  const std::string kSslKeyStore = "sslKeyStore";
  const std::string kSslTrustStore = "sslTrustStore";
  const std::string kSslCryptoProvider = "sslCryptoProvider";
  const std::string kSslValidateCertificate = "sslValidateCertificate";
  const std::string kSslHostNameInCertificate = "sslHostNameInCertificate";
  const std::string kHostNameInCertificate = "hostNameInCertificate";
};

// The process-wide key table, made before main.
extern const ODBCConnectionKeys_t ODBCConnectionKeys;

ConnectionProperties ConvertToOdbcConnectionProperties(
    const vxa::SapHanaConnectionProperties& properties);

utils::Status GetSapSecDirPath(const std::string& sid, std::string* path);

}  // namespace saphana
