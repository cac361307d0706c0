// Call arguments of the BackupAgentSaphana service, read as host_agent's server reads them.
#include "BackupAgentSaphana.h"
#include "backup_agent_saphana_constants.h"
#include "fuzz/service_fuzzer.h"

VLM_SERVICE_FUZZER(vxa::BackupAgentSaphanaNull, vxa::BackupAgentSaphanaProcessor, vxa::g_backup_agent_saphana_constants.SERVICE_NAME)
