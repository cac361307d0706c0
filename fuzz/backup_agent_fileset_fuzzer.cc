// Call arguments of the BackupAgentFileset service, read as host_agent's server reads them.
#include "BackupAgentFileset.h"
#include "backup_agent_fileset_constants.h"
#include "fuzz/service_fuzzer.h"

VLM_SERVICE_FUZZER(vxa::BackupAgentFilesetNull, vxa::BackupAgentFilesetProcessor, vxa::g_backup_agent_fileset_constants.service_name)
