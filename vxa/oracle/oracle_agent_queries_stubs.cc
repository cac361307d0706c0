// Placeholder definitions of the database queries not yet built.
#include "vxa/oracle/oracle_agent.h"

namespace oracle {

// Returns at once without reading an argument or writing the output vector, so a caller must test
// the status first: elements the vector held before the call are still there afterwards. The
// parameters are unnamed because the body uses none, which avoids unused-parameter warnings.
utils::Status OracleAgent::GetThreadNumberDetails(const std::string&, const OracleAgent::Mode&, const std::string&, const std::string&, bool, std::vector<int64_t>*) {
  return utils::Status::UNIMPLEMENTED();
}

utils::Status OracleAgent::GetSequenceNumDetailsForThread(const std::string&, const OracleAgent::Mode&, const std::string&, const std::string&, int64_t, int64_t, bool, std::vector<vxa::OracleSequenceNumRange>*) {
  return utils::Status::UNIMPLEMENTED();
}

// The output string keeps its earlier content, so neither an empty nor a filled string says
// anything about the SCN; only the status does.
utils::Status OracleAgent::GetTimeFromScn(const std::string&, const OracleAgent::Mode&, const std::string&, const std::string&, const std::string&, const std::string&, std::string*) {
  return utils::Status::UNIMPLEMENTED();
}

// Bool and integer arguments convert to each other silently, so a caller that swaps two of them
// still compiles. Keep this order identical to the class declaration.
utils::Status OracleAgent::GetArchivedLogDetails(const std::string&, const OracleAgent::Mode&, const std::string&, const std::string&, std::optional<std::string>, const std::string&, const std::string&, bool, int64_t, int32_t, bool, bool, bool, std::vector<vxa::OracleArchivedLogDetail>*) {
  return utils::Status::UNIMPLEMENTED();
}

utils::Status OracleAgent::GetOnlineRedoLogDetails(const std::string&, const OracleAgent::Mode&, const std::string&, const std::string&, std::vector<vxa::OracleOnlineRedoLogDetail>*) {
  return utils::Status::UNIMPLEMENTED();
}

utils::Status OracleAgent::GetDatabaseIncarnationDetails(const std::string&, const OracleAgent::Mode&, const std::string&, const std::string&, const std::vector<int64_t>&, std::vector<vxa::OracleDatabaseIncarnationDetail>*) {
  return utils::Status::UNIMPLEMENTED();
}

// The result is one struct, not a vector, and its fields stay as the caller set them.
utils::Status OracleAgent::GetOracleDbRecoveryDetails(const std::string&, const OracleAgent::Mode&, const std::string&, const std::string&, const std::string&, bool, vxa::OracleDatabaseRecoveryDetails*) {
  return utils::Status::UNIMPLEMENTED();
}


}  // namespace oracle
