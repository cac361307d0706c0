// Call arguments of boot_agent's BootstrapService (served alone, not
// multiplexed), read as boot_agent's server reads them.
#include "BootstrapService.h"
#include "fuzz/service_fuzzer.h"

VLM_PLAIN_SERVICE_FUZZER(vxa::BootstrapServiceNull, vxa::BootstrapServiceProcessor)
