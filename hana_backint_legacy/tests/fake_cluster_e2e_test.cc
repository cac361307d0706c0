// The fake cluster REST server as a program: it starts, names its port and
// answers the REST client like the in-process fixture.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hana_backint_legacy/api_client.h"
#include "testing/tls_fixture.h"

extern char** environ;

namespace sap {
namespace {

// An empty variable counts as unset and falls back to the compiled-in directory.
std::string BinaryDir() {
  const char* dir = std::getenv("VLM_BINARY_DIR");
  return dir != nullptr && *dir != '\0' ? dir : VLM_BINARY_DIR_DEFAULT;
}

TEST(FakeClusterProgramTest, ServesVolumesAndStatusReports) {
  const auto& tls = testing_kit::TlsFixture();
  ASSERT_TRUE(tls.ok) << tls.error;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 puts on descriptor
  // 1 does not inherit the flag, so the child's stdout still works.
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  const std::string program = BinaryDir() + "/hana_backint_legacy/tests/vlm_fake_cluster_rest";
  std::vector<std::string> args = {program, tls.server_cert, tls.server_key, "e2e-user",
                                   "e2e-password", "0", "ManagedVolume:::e2e"};
  // argv points into the strings of args, which must therefore stay alive and unchanged until the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(0, posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ));
  posix_spawn_file_actions_destroy(&actions);
  // Without this the parent would hold a write end itself, and the read loop would never see end
  // of file if the child exited before printing.
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  // The port was passed as "0", so the real number is known only from this line; + 5 skips "port
  // ".
  ASSERT_EQ(0u, line.rfind("port ", 0)) << line;
  const int port = std::atoi(line.c_str() + 5);

  ManagedVolumeApiClient client("127.0.0.1", port, "e2e-user", "e2e-password", "", false);
  ManagedVolumeDetails d;
  const ApiResult r = client.GetMvDetails("ManagedVolume:::e2e", &d);
  EXPECT_TRUE(r.ok()) << r.message();
  EXPECT_EQ("ManagedVolume:::e2e", d.id);
  ASSERT_EQ(1u, d.channels.size());
  EXPECT_EQ("/export/ManagedVolume:::e2e", d.channels[0].second);
  EXPECT_TRUE(
      client.SendBackintStatus("ManagedVolume:::e2e", "", "h", "", "Success", "backup", "", "1", "")
          .ok());
  // The volume exists but was set up without a snapshot, so this exercises the 404 message and not
  // an unknown volume.
  InflightSnapshot s;
  const ApiResult none = client.GetInflightSnapshotDetails("ManagedVolume:::e2e", &s);
  EXPECT_NE(std::string::npos, none.message().find("No inflight snapshot")) << none.message();
  ManagedVolumeApiClient wrong("127.0.0.1", port, "e2e-user", "other", "", false);
  EXPECT_FALSE(wrong.GetMvDetails("ManagedVolume:::e2e", &d).ok());

  // The program waits on its server thread indefinitely, so it has to be killed; waitpid then
  // reaps it.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
}

}  // namespace
}  // namespace sap
