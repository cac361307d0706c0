// Call arguments of the BackupAgentMssql service, read as host_agent's server reads them.
#include "BackupAgentMssql.h"
#include "backup_agent_mssql_constants.h"
#include "fuzz/service_fuzzer.h"

VLM_SERVICE_FUZZER(vxa::BackupAgentMssqlNull, vxa::BackupAgentMssqlProcessor, vxa::g_backup_agent_mssql_constants.service_name)
