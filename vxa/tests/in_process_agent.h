// Serving host_agent inside a test's own process. StartInProcessAgent points
// the flags of every directory and file the agent touches at start-up below
// a test directory (jobs, configuration, script logs, supplemental
// certificates, the logrotate file and a one-line mount table; what
// SandboxFlags in agent_process.h gives the program), turns on mutual TLS
// with the test kit's server key, certificate and CA, and starts a
// vxa::HostAgent on an ephemeral port, waiting until it listens.
//
// Call it from SetUpTestSuite under a gflags::FlagSaver the suite keeps. A
// failure is a fatal gtest failure that returns from the call; *agent is set
// as soon as the agent is made, so the caller deletes it whatever happened.
// Header-only, so that only the tests that include it pay for it.
#pragma once

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <chrono>

#include "testing/temp_dir.h"
#include "testing/tls_fixture.h"
#include "utils/thrift/ssl.h"
#include "vxa/host_agent.h"
#include "vxa/host_agent_flags.h"

DECLARE_string(mount_info_source);
DECLARE_int32(watcher_poll_intervals_msec);

namespace vxa_test {

inline void StartInProcessAgent(const testing_kit::TempDir& dir, vxa::HostAgent** agent) {
  testing_kit::WriteWholeFile(dir.File("mounts"), "/dev/sda1 / ext4 rw 0 0\n");
  FLAGS_script_job_dir = dir.File("jobs/");
  FLAGS_conf_dir = dir.File("conf/");
  FLAGS_script_log_dir = dir.File("logs/");
  FLAGS_logrotate_file = dir.File("logrotate");
  FLAGS_ssl_trusted_certs_dir = dir.File("certs");
  FLAGS_mount_info_source = dir.File("mounts");
  FLAGS_watcher_poll_intervals_msec = 100;
  const auto& tls = testing_kit::TlsFixture();
  ASSERT_TRUE(tls.ok) << tls.error;
  FLAGS_ssl = true;
  FLAGS_ssl_priv_key = tls.server_key;
  FLAGS_ssl_pub_key = tls.server_cert;
  FLAGS_ssl_trusted_cert = tls.ca_cert;
  utils::thrift::ThriftSSLParams params = utils::thrift::ThriftSSLParams::Disabled();
  ASSERT_EQ(vxa::ServerTlsParamsFromFlags(&params), 0);
  ASSERT_TRUE(params.enabled);
  *agent = new vxa::HostAgent;
  ASSERT_EQ((*agent)->Start(params, 0), 0);
  ASSERT_TRUE((*agent)->WaitUntilListening(std::chrono::seconds(30)));
}

}  // namespace vxa_test
