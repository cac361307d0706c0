// The SAP HANA connection program of the tests: what host_agent runs in its
// connection mode, without the rest of host_agent.
#include <cstring>

#include "sql/saphana/connection_channel.h"
#include "sql/saphana/connection_server.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], saphana::connection::kConnectionProcessMode) != 0) return 2;
  return saphana::RunConnectionProcess(argc, argv);
}
