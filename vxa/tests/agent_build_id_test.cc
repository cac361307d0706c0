// The build identifier getAgentVersion answers is the source's git commit as
// configured (its first 32 hexadecimal digits), so that two builds of
// different commits tell themselves apart; a tree without git answers zeros.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "vxa/backup_agent_handler.h"
#include "vxa/backup_agent_helper.h"

namespace {

std::string SourceDir() {
  const char* env = std::getenv("VLM_SOURCE_DIR");
  return env != nullptr && *env != '\0' ? env : VLM_SOURCE_DIR_DEFAULT;
}

// The first line `command` prints, "" when it fails.
std::string FirstLine(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "";
  char buf[256] = {};
  std::string line = std::fgets(buf, sizeof(buf), p) != nullptr ? buf : "";
  if (::pclose(p) != 0) return "";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

TEST(AgentBuildId, IsTheSourceCommitOrZerosWithoutGit) {
  auto helper = std::make_shared<vxa::BackupAgentHelper>(vxa::BackupAgentOptionsFromFlags());
  vxa::BackupAgentHandler handler(helper);
  vxa::GetAgentVersionResponse response;
  handler.getAgentVersion(response, vxa::GetAgentVersionRequest());
  EXPECT_EQ(0, response.status.code);
  EXPECT_EQ(std::string(vxa::kAgentBuildId), response.agent_version);

  // The test's own fixed words and the source directory of this build.
  const std::string src = SourceDir();
  const std::string top = FirstLine("git -C '" + src + "' rev-parse --show-toplevel 2>/dev/null");
  const std::string head = FirstLine("git -C '" + src + "' rev-parse HEAD 2>/dev/null");
  char real_src[PATH_MAX] = {};
  char real_top[PATH_MAX] = {};
  const bool is_checkout = !head.empty() && ::realpath(src.c_str(), real_src) != nullptr &&
                           ::realpath(top.c_str(), real_top) != nullptr &&
                           std::string(real_src) == real_top;
  if (!is_checkout) {
    EXPECT_EQ(std::string(32, '0'), response.agent_version) << src << " is no git checkout";
    return;
  }
  ASSERT_GE(head.size(), 32u);
  EXPECT_EQ(head.substr(0, 32), response.agent_version)
      << "built from another commit than the checkout's HEAD; build again";
  EXPECT_NE(std::string(32, '0'), response.agent_version);
}

}  // namespace
