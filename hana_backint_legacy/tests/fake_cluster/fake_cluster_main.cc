// vlm_fake_cluster_rest: the fake cluster REST server as a program, for
// end-to-end runs of hana_backint_legacy.
//
//   vlm_fake_cluster_rest <cert> <key> <user> <password> <port> [mv_id ...]
//
// Serves on 127.0.0.1:<port> (0: any free port) and prints "port <n>" once
// listening; each mv_id gets a volume with one channel. Runs until killed.
// The password is read from the argument list only to compare it; it is
// never printed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hana_backint_legacy/tests/fake_cluster/fake_cluster_server.h"

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s <cert> <key> <user> <password> <port> [mv_id ...]\n", argv[0]);
    return 2;
  }
  legacy_test::FakeClusterServer server(argv[1], argv[2], argv[3], argv[4]);
  for (int i = 6; i < argc; ++i) {
    legacy_test::FakeVolume v;
    const std::string id = argv[i];
    v.details_json = "{\"id\":\"" + id +
                     "\",\"volumeSize\":1073741824,\"usedSize\":0,\"state\":\"Exported\","
                     "\"pendingSnapshotCount\":0,\"isWritable\":false,\"mainExport\":{"
                     "\"channels\":[{\"ipAddress\":\"127.0.0.1\",\"mountPoint\":\"/export/" +
                     id + "\"}]}}";
    server.SetVolume(id, v);
  }
  if (!server.Start(atoi(argv[5]))) {
    fprintf(stderr, "cannot listen on 127.0.0.1:%s\n", argv[5]);
    return 1;
  }
  printf("port %d\n", server.port());
  fflush(stdout);
  server.Wait();
  return 0;
}
