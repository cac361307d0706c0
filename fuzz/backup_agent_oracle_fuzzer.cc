// Call arguments of the BackupAgentOracle service, read as host_agent's server reads them.
#include "BackupAgentOracle.h"
#include "backup_agent_oracle_constants.h"
#include "fuzz/service_fuzzer.h"

VLM_SERVICE_FUZZER(vxa::BackupAgentOracleNull, vxa::BackupAgentOracleProcessor, vxa::g_backup_agent_oracle_constants.service_name)
