// host_agent: the backup agent daemon of the host. Started by itself with
// the connection mode as its first argument, it is instead one SAP HANA
// connection process (sql/saphana/connection_server.h), run as the system's
// administration user.
#include <cstring>

#include "sql/saphana/connection_channel.h"
#include "sql/saphana/connection_server.h"
#include "vxa/host_agent.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], saphana::connection::kConnectionProcessMode) == 0) {
    return saphana::RunConnectionProcess(argc, argv);
  }
  return vxa::RunHostAgent(argc, argv);
}
