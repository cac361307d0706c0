// A test fixture for the inject library against the fake ingest server: the
// server serves the test's directory, whose dst/ holds the files a program
// reaches under /src. Run starts a program with the library preloaded and
// the redirection's environment (source /src, destination /dst, the
// server's port) and expects it to exit 0. Needs the INJECT_*_PATH
// definitions that every inject test gets.
#ifndef INJECT_TESTS_FAKE_SERVER_TEST_H_
#define INJECT_TESTS_FAKE_SERVER_TEST_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "inject/tests/inject_test_kit.h"
#include "testing/temp_dir.h"

namespace inject_test {

class FakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<FakeIngestServer>(dir_.path());
    ASSERT_EQ(::mkdir(dir_.File("dst").c_str(), 0755), 0);
  }
  // The redirection's environment, then extra.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"VLM_INJECT_SRC_PATH=/src", "VLM_INJECT_DEST_PATH=/dst",
                                    "VLM_INJECT_VXA_PORT=" + std::to_string(server_->port()),
                                    "VLM_INJECT_IP_ADDR=10.0.0.7"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  // The probe program with the library.
  ProbeResult Run(const std::vector<std::string>& args, std::vector<std::string> extra = {}) {
    return RunBuilt(INJECT_PROBE_PATH, INJECT_LIBRARY_PATH, args, std::move(extra));
  }
  // Another build of the probe, or of the library.
  ProbeResult RunBuilt(const char* program, const char* library,
                       const std::vector<std::string>& args, std::vector<std::string> extra = {}) {
    ProbeResult r = RunProgram(program, library, args, Env(std::move(extra)));
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
  // A file the server holds at /dst/name.
  void Put(const std::string& name, const std::string& content) {
    ASSERT_TRUE(testing_kit::WriteWholeFile(dir_.File("dst/" + name), content));
  }
  std::string Local(const std::string& name) {
    std::string content;
    testing_kit::ReadWholeFile(dir_.File("dst/" + name), &content);
    return content;
  }

  testing_kit::TempDir dir_;
  std::unique_ptr<FakeIngestServer> server_;
};

}  // namespace inject_test

#endif  // INJECT_TESTS_FAKE_SERVER_TEST_H_
