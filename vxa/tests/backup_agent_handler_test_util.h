// Test bench of the BackupAgent handler: a shared helper whose directories
// lie in a temporary directory, the handler over recording fake host tools,
// served as "BackupAgent" over mutual TLS on 127.0.0.1 and called through a
// real client; plus a capture of the log lines written meanwhile.
//
// Fake tools: each is a shell script that appends one line per run to
// <dir>/tools.log ("<tool> <arg>|<arg>|..."), then exits with the status
// named in the file <dir>/<tool>.exit when that exists (0 otherwise). The
// fake chown and rm first run the real /bin/chown and /bin/rm, so that owner
// changes and removals really happen.
#pragma once

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BackupAgent.h"
#include "idl/tests/backup_agent_test_server.h"
#include "testing/temp_dir.h"
#include "utils/filesystem_interface.h"
#include "utils/retry.h"
#include "utils/status.h"
#include "vxa/backup_agent_handler.h"
#include "vxa/backup_agent_helper.h"
#include "vxa/backup_agent_stats.h"

DECLARE_string(mount_info_source);

namespace handler_test {

class LogCapture : public google::LogSink {
 public:
  LogCapture() { google::AddLogSink(this); }
  ~LogCapture() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char*, const char*, int, const struct ::tm*,
            const char* message, size_t len) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(severity, std::string(message, len));
  }
  std::vector<std::pair<google::LogSeverity, std::string>> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Lines of that severity holding text.
  int Count(google::LogSeverity severity, const std::string& text) {
    int n = 0;
    for (const auto& l : Lines()) n += l.first == severity && Has(l.second, text) ? 1 : 0;
    return n;
  }
  bool Any(const std::string& text) {
    for (const auto& l : Lines())
      if (Has(l.second, text)) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  static bool Has(const std::string& s, const std::string& t) {
    return s.find(t) != std::string::npos;
  }
  std::mutex mu_;
  std::vector<std::pair<google::LogSeverity, std::string>> lines_;
};

inline std::string Slurp(const std::string& path) {
  std::string s;
  testing_kit::ReadWholeFile(path, &s);
  return s;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class HandlerBench : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& d = dir_.path();
    ::mkdir((d + "/conf").c_str(), 0755);
    ::mkdir((d + "/logs").c_str(), 0755);
    ::mkdir((d + "/jobs").c_str(), 0755);
    ::mkdir((d + "/certs").c_str(), 0755);
    ::mkdir((d + "/work").c_str(), 0755);
    testing_kit::WriteWholeFile(d + "/mounts", "/dev/sda1 / ext4 rw 0 0\n");
    FLAGS_mount_info_source = d + "/mounts";
    // No background sampling: the tests read every log line as the handler's.
    FLAGS_enable_stats_collector = false;
    options_.stats_seconds = 300;
    options_.ssl_pub_key = d + "/pub.crt";
    options_.conf_dir = d + "/conf";
    options_.script_log_dir = d + "/logs";
    options_.script_log_file = "scripts.log";
    options_.script_job_dir = d + "/jobs";
    options_.ssl_trusted_certs_dir = d + "/certs";
    tools_.mount = Fake("mount", "");
    tools_.umount = Fake("umount", "");
    tools_.fuser = Fake("fuser", "");
    tools_.rm = Fake("rm", "/bin/rm");
    tools_.chown = Fake("chown", "/bin/chown");
  }

  // Starts the handler over the options and tools set so far, and a client.
  void Serve() {
    {
      // The helper's stats collector thread logs its start and, sampling being
      // off, its end at once; wait for both so that a test's capture, started
      // later, holds only the handler's lines.
      LogCapture collector;
      helper_ = std::make_shared<vxa::BackupAgentHelper>(
          options_, utils::filesystem::FileSystemInterface::GetDefault());
      utils::WaitFor([&] { return collector.Any("Exited StatsCollector::CollectorThread()"); },
                     std::chrono::seconds(30), std::chrono::milliseconds(2));
    }
    handler_ = std::make_shared<vxa::BackupAgentHandler>(helper_, tools_);
    std::shared_ptr<vxa::BackupAgentIf> iface = handler_;
    server_ = std::make_unique<backup_agent_test::AgentTestServer>(
        backup_agent_test::AgentTestServer::Services{
            {"BackupAgent", std::make_shared<vxa::BackupAgentProcessor>(iface)}});
    connection_ = std::make_unique<backup_agent_test::AgentTestConnection>(server_->port());
    client_ = std::make_unique<vxa::BackupAgentClient>(connection_->Multiplexed("BackupAgent"));
  }

  void TearDown() override {
    client_.reset();
    connection_.reset();
    if (server_) server_->Stop();
    server_.reset();
    handler_.reset();
    helper_.reset();
  }

  std::string Path(const std::string& name) const { return dir_.File(name); }

  // The runs of the fake tools, one "<tool> <args joined by |>" line each.
  std::vector<std::string> ToolRuns() const {
    std::vector<std::string> runs;
    std::string text = Slurp(Path("tools.log"));
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      runs.push_back(text.substr(start, nl - start));
    return runs;
  }
  void SetToolExit(const std::string& tool, int code) {
    testing_kit::WriteWholeFile(Path(tool + ".exit"), std::to_string(code));
  }

  static int Errno(const common::Status& s) { return utils::ErrnoFromCommonStatus(s); }

  gflags::FlagSaver flags_;
  testing_kit::TempDir dir_;
  vxa::BackupAgentOptions options_;
  vxa::HostTools tools_;
  std::shared_ptr<vxa::BackupAgentHelper> helper_;
  std::shared_ptr<vxa::BackupAgentHandler> handler_;
  std::unique_ptr<backup_agent_test::AgentTestServer> server_;
  std::unique_ptr<backup_agent_test::AgentTestConnection> connection_;
  std::unique_ptr<vxa::BackupAgentClient> client_;

 private:
  // A recording script; with real set it then runs that program.
  std::string Fake(const std::string& tool, const std::string& real) {
    const std::string path = Path("fake_" + tool);
    const std::string log = Path("tools.log");
    const std::string exit_file = Path(tool + ".exit");
    std::string script =
        "#!/bin/sh\n"
        "line='" +
        tool +
        "'; sep=' '\n"
        "for a in \"$@\"; do line=\"$line$sep$a\"; sep='|'; done\n"
        "printf '%s\\n' \"$line\" >> '" +
        log + "'\n";
    if (!real.empty()) script += "'" + real + "' \"$@\" || exit $?\n";
    script += "if [ -f '" + exit_file + "' ]; then exit $(cat '" + exit_file +
              "'); fi\n"
              "exit 0\n";
    testing_kit::WriteWholeFile(path, script);
    ::chmod(path.c_str(), 0755);
    return path;
  }
};

}  // namespace handler_test
