// IngestRoad: the test fixture that runs the probe program with the inject
// library preloaded against the ingest server itself (accept loop and
// connection workers in the test process) with the in-memory FileServer
// behind it over TLS. Source prefix /mnt/src, destination prefix /node; the
// channel "dir" names the node's address. Calls() counts the node's calls of
// one FileServer method.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "inject/tests/inject_test_kit.h"
#include "testing/tls_fixture.h"
#include "vxa/ingest_service_handler.h"
#include "vxa/tests/ingest_test_file_server.h"

namespace inject_test {

class IngestRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const testing_kit::TlsFiles& tls = testing_kit::TlsFixture();
    ASSERT_TRUE(tls.ok) << tls.error;
    files_ = std::make_shared<ingest_test::InMemoryFileServer>();
    // The node takes the largest write the library sends (64 MiB) in one
    // frame.
    node_ = std::make_unique<ingest_test::TlsFileServer>(
        files_, ingest_test::TlsFileServer::Cert::kTrusted, 96 << 20);
    saved_ = vxa::IngestServiceHandler::GetSettings();
    vxa::IngestSettings settings = ingest_test::SettingsFor(node_->port());
    settings.port = 0;
    vxa::IngestServiceHandler::SetSettings(settings);
    listen_fd_ = vxa::IngestServiceHandler::OpenListeningSocket(settings);
    ASSERT_GE(listen_fd_, 0);
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    loop_ = std::thread([fd = listen_fd_] { vxa::IngestServiceHandler::AcceptLoop(fd); });
  }
  void TearDown() override {
    if (loop_.joinable()) {
      ::shutdown(listen_fd_, SHUT_RDWR);
      loop_.join();
      ::close(listen_fd_);
    }
    // Each probe's worker ends with its connection; wait for their node
    // connections to go before the node does.
    if (node_) {
      EXPECT_TRUE(node_->WaitClosed(node_->connections_opened()));
    }
    node_.reset();
    vxa::IngestServiceHandler::SetSettings(saved_);
  }
  ProbeResult Run(const std::vector<std::string>& args) {
    ProbeResult r = RunProbe(args, {"VLM_INJECT_SRC_PATH=/mnt/src", "VLM_INJECT_DEST_PATH=/node",
                                    "VLM_INJECT_VXA_PORT=" + std::to_string(port_),
                                    "VLM_INJECT_CHANNEL_IP_MAP=other:10.9.9.9,dir:127.0.0.1",
                                    "VLM_INJECT_IP_ADDR=10.8.8.8"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
  // How many times the node was asked for method.
  int Calls(const std::string& method) {
    int n = 0;
    for (const std::string& m : files_->methods()) n += m == method;
    return n;
  }

  std::shared_ptr<ingest_test::InMemoryFileServer> files_;
  std::unique_ptr<ingest_test::TlsFileServer> node_;
  vxa::IngestSettings saved_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread loop_;
};

}  // namespace inject_test
