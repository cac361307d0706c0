// Call arguments of the BackupAgent service, read as host_agent's server reads them.
#include "BackupAgent.h"
#include "backup_agent_constants.h"
#include "fuzz/service_fuzzer.h"

VLM_SERVICE_FUZZER(vxa::BackupAgentNull, vxa::BackupAgentProcessor, vxa::g_backup_agent_constants.service_name)
