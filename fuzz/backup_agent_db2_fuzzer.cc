// Call arguments of the BackupAgentDb2 service, read as host_agent's server reads them.
#include "BackupAgentDb2.h"
#include "backup_agent_db2_constants.h"
#include "fuzz/service_fuzzer.h"

VLM_SERVICE_FUZZER(vxa::BackupAgentDb2Null, vxa::BackupAgentDb2Processor, vxa::g_backup_agent_db2_constants.SERVICE_NAME)
