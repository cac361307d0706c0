// Settings of the SAP HANA secure-directory lookup, the conversion of the
// cluster's connection record and the lookup itself.
#include "vxa/saphana/sap_hana_utils.h"

#include <gflags/gflags.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "utils/exec_command.h"
#include "utils/log.h"
#include "utils/stringutils.h"

DEFINE_int32(secudir_cmd_timeout_sec, 30, "Timeout for printenv SECUDIR.");
DEFINE_string(sec_dir_cmd, "",
              "Override command for secure dir path. Use this instead of print env SECUDIR.");

namespace saphana {

const char kAdm[] = "adm";
const char kSecuDir[] = "SECUDIR";
const ODBCConnectionKeys_t ODBCConnectionKeys;

namespace {

bool IsSidCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// White space off both ends only.
std::string Trim(const std::string& text) {
  const char* const space = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// The user that su switches to must exist, must not be root and must not
// look like an option.
utils::Status CheckAdminUser(const std::string& user) {
  if (user.empty() || user[0] == '-') {
    return utils::Status::FromGenericExcepshun("Invalid SAP HANA administration user: " + user);
  }
  struct passwd pwd;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  const int rc = getpwnam_r(user.c_str(), &pwd, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr) {
    return utils::Status::FromGenericExcepshun("SAP HANA administration user " + user +
                                               " does not exist");
  }
  if (found->pw_uid == 0) {
    return utils::Status::FromGenericExcepshun("SAP HANA administration user " + user + " is root");
  }
  return utils::Status::OK();
}

// The most of a refused SECUDIR that the error quotes.
constexpr size_t kMaxShownBytes = 256;

// One absolute path, not too long, without control bytes: the only SECUDIR
// that reaches the connection's environment.
bool IsAcceptableSecuDir(const std::string& value) {
  if (value.empty() || value[0] != '/' || value.size() > kMaxSecuDirBytes) return false;
  for (char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

ConnectionProperties ConvertToOdbcConnectionProperties(
    const vxa::SapHanaConnectionProperties& properties) {
  CLOG(INFO) << "Connection properties, username: " << properties.username
             << " port: " << properties.port
             << " query_timeout_secs: " << properties.query_timeout_secs
             << " should_encrypt: " << (properties.should_encrypt ? 1 : 0)
             << " should_validate_certificate: "
             << (properties.should_validate_certificate ? 1 : 0);
  const ODBCConnectionKeys_t& keys = ODBCConnectionKeys;
  ConnectionProperties result;
  result.username = properties.username;
  result.password = properties.password;
  result.query_timeout_secs = properties.query_timeout_secs;
  auto& attributes = result.attributes;
  attributes[keys.kServerNode] = "localhost:" + properties.port;
  attributes[keys.kDriver] = properties.driver_path;
  if (!utils::IsBlank(&properties.userstore_key)) {
    attributes[keys.kHdbUserStoreKey] = properties.userstore_key;
  }
  if (properties.should_encrypt) {
    attributes[keys.kEncrypt] = "true";
    attributes[keys.kSslKeyStore] = properties.ssl_key_store;
    attributes[keys.kSslCryptoProvider] = properties.ssl_crypto_provider;
    attributes[keys.kSslTrustStore] = properties.ssl_trust_store;
    if (properties.should_validate_certificate) {
      attributes[keys.kSslValidateCertificate] = "true";
      attributes[keys.kSslHostNameInCertificate] = properties.ssl_host_name_in_certificate;
      attributes[keys.kHostNameInCertificate] = "localhost";
    } else {
      attributes[keys.kSslValidateCertificate] = "false";
    }
  }
  return result;
}

utils::Status GetSapSecDirPath(const std::string& sid, std::string* path) {
  std::string user;
  utils::ToLower(sid, &user);
  user += kAdm;

  std::string command = FLAGS_sec_dir_cmd;
  if (command.empty()) {
    bool valid = !sid.empty();
    for (char c : sid) valid = valid && IsSidCharacter(c);
    if (!valid) {
      const std::string message = "Invalid SAP HANA SID for the secure directory lookup: " + sid;
      CLOG(ERROR) << message;
      return utils::Status::FromGenericExcepshun(message);
    }
    const utils::Status status = CheckAdminUser(user);
    if (!status.ok()) {
      CLOG(ERROR) << status.Message();
      return status;
    }
    command = "/bin/su - " + user + " -c 'printenv " + kSecuDir + "'";
  }

  CLOG(INFO) << "Executing command " << command;
  std::string output;
  const int rc = utils::misc::ExecUserSwitchWithOutputAndTimeout(
      command,
      static_cast<uint64_t>(FLAGS_secudir_cmd_timeout_sec > 0 ? FLAGS_secudir_cmd_timeout_sec : 0),
      &output, /*secret=*/false, kMaxUserSwitchAnswerBytes);
  if (rc != 0) {
    const int error = -std::abs(rc);
    const std::string message = utils::misc::FailedToExecuteMessage(command, error);
    CLOG(ERROR) << message;
    return utils::Status::FromErrnoExcepshun(error, message);
  }
  output = Trim(output);
  if (output.empty()) {
    const std::string message = std::string("$") + kSecuDir + " is empty for " + user;
    CLOG(ERROR) << message;
    return utils::Status::FromErrnoExcepshun(0, message);
  }
  if (!IsAcceptableSecuDir(output)) {
    const std::string message = std::string(kSecuDir) + " of " + user +
                                " is not an absolute path: " +
                                utils::ShowControlBytes(output, kMaxShownBytes);
    CLOG(ERROR) << message;
    return utils::Status::FromErrnoExcepshun(0, message);
  }
  *path = output;
  CLOG(INFO) << "$" << kSecuDir << " = '" << utils::ShowControlBytes(*path, kMaxSecuDirBytes)
             << "' for " << user;
  return utils::Status::OK();
}

}  // namespace saphana
