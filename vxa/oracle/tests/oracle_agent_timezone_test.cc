// The ORA_SDTZ value of queries that render times.
#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "platform/tests/fake_tools.h"
#include "vxa/oracle/oracle_agent.h"
#include "vxa/oracle/tests/oracle_test_kit.h"

namespace oracle {
namespace {

using oracle_testing::RootedFileSystem;
using oracle_testing::ScriptedUserMgmt;
using Pair = std::pair<std::string, std::string>;

// Returns a source that writes zone even when result is non-zero, so a failing case can show that
// the caller goes by the return code and not by the text left in out.
HostTimezoneSource Zone(int result, const std::string& zone) {
  return [result, zone](std::string* out) {
    *out = zone;
    return result;
  };
}

TEST(OracleAgentTimezoneTest, ToCharExpression) {
  EXPECT_EQ("TO_CHAR(cast(START_TIME as timestamp with time zone), 'YYYY-MM-DD HH24:MI:SS')",
            BuildToCharWithTimeZone("START_TIME", "YYYY-MM-DD HH24:MI:SS"));
  // Each quote in the format is doubled, so a'b')-- becomes a''b'')-- and its parenthesis and
  // dashes stay inside the SQL literal.
  EXPECT_EQ("TO_CHAR(cast(X as timestamp with time zone), 'a''b'')--')",
            BuildToCharWithTimeZone("X", "a'b')--"));
}

TEST(OracleAgentTimezoneTest, HostZonePair) {
  struct Case {
    const char* name;
    int result;
    std::string zone;
    bool ok;
    std::string value_or_message;
    int errno_code;
  };
  const Case cases[] = {
      {"zone with line end", 0, "Europe/Berlin\n", true, "Europe/Berlin", 0},
      {"blanks only", 0, "  \n", false, "Host timezone is empty.", 0},
      {"no source", 1, "", false, "Failed to get the host timezone. ret: 1", -1},
      {"ppc64", -38, "", false, "Failed to get the host timezone. ret: -38", -38},
  };
  for (const Case& c : cases) {
    // Filled beforehand so that a failing call that touches the pair is noticed.
    Pair pair{"kept", "kept"};
    const utils::Status st = GetOraSdtzEnvPairFromHostTz(Zone(c.result, c.zone), &pair);
    EXPECT_EQ(c.ok, st.ok()) << c.name;
    if (c.ok) {
      EXPECT_EQ(Pair("ORA_SDTZ", c.value_or_message), pair) << c.name;
    } else {
      EXPECT_EQ(c.value_or_message, st.Message()) << c.name;
      EXPECT_EQ(Pair("kept", "kept"), pair) << c.name;
      // A zero here means the row does not check the code, as with blanks only, where just the
      // message is compared.
      if (c.errno_code != 0) {
        EXPECT_EQ(c.errno_code, st.GetErrnoCode()) << c.name;
      }
    }
  }
}

// One TZ value from srvctl wins. With none, or with two such as UTC and GMT, the host zone is used
// instead, while a failed srvctl command is returned as an error.
TEST(OracleAgentTimezoneTest, QueryPairPrefersTheDatabasesSrvctlZone) {
  struct Case {
    const char* name;
    std::string srvctl;
    bool srvctl_fails;
    bool ok;
    std::string value;
  };
  const Case cases[] = {
      {"srvctl TZ", "ORCL:\nTZ=America/New_York", false, true, "America/New_York"},
      {"no TZ line", "ORCL:\nLANG=C", false, true, "Asia/Tokyo"},
      {"two TZ values", "TZ=UTC\nTZ=GMT", false, true, "Asia/Tokyo"},
      {"srvctl fails: no fallback", "", true, false, ""},
  };
  for (const Case& c : cases) {
    testing_kit::TempDir root;
    ASSERT_TRUE(platform_testing::WriteFixture(root.path(), "/etc/oratab", "ORCL:/u01/db:N\n"));
    auto users = std::make_shared<ScriptedUserMgmt>();
    OracleAgent agent(std::make_shared<RootedFileSystem>(root.path()), users);
    bool host_asked = false;
    agent.SetHostTimezoneSource([&host_asked](std::string* zone) {
      host_asked = true;
      *zone = "Asia/Tokyo\n";
      return 0;
    });
    // The agent builds the key itself, because the script matches whole command strings and an
    // unlisted command prints nothing, which would look like the row without a TZ line.
    const std::string command = agent.BuildSrvctlEnvCmd("/u01/db", "ORCL", "TZ");
    users->answers[command] = c.srvctl;
    if (c.srvctl_fails) users->failing = {command};
    Pair pair;
    const utils::Status st = agent.GetOraSdtzEnvPairForQuery("/u01/db", "ORCL", &pair);
    EXPECT_EQ(c.ok, st.ok()) << c.name;
    if (c.ok) {
      EXPECT_EQ(Pair("ORA_SDTZ", c.value), pair) << c.name;
    }
    // The host source must run exactly when its value is expected. This works because no srvctl
    // row yields Asia/Tokyo.
    EXPECT_EQ(c.ok && c.value == "Asia/Tokyo", host_asked) << c.name;
  }
}

// A failing or empty source still gives an OK status and sets nothing. Two blanks are not empty,
// so they get through and are set as an empty value, unlike in the pair lookup, which rejects
// them.
TEST(OracleAgentTimezoneTest, StartUpSetsTheProcessZoneOnlyWhenItHasOne) {
  struct Case {
    const char* name;
    int result;
    std::string zone;
    // Entries have the form name=value/overwrite, so the last 0 in ORA_SDTZ=Europe/Berlin/0 is the
    // overwrite flag and not part of the zone.
    std::vector<std::string> set_env;
  };
  const Case cases[] = {
      {"zone", 0, "Europe/Berlin\n", {"ORA_SDTZ=Europe/Berlin/0"}},
      {"blanks pass the emptiness test", 0, "  ", {"ORA_SDTZ=/0"}},
      {"empty", 0, "", {}},
      {"failure", 1, "UTC", {}},
  };
  for (const Case& c : cases) {
    auto users = std::make_shared<ScriptedUserMgmt>();
    OracleAgent agent(std::make_shared<RootedFileSystem>("/nonexistent"), users);
    agent.SetHostTimezoneSource(Zone(c.result, c.zone));
    EXPECT_TRUE(agent.SetOraSdtzEnvIfEmpty("root").ok()) << c.name;
    EXPECT_EQ(c.set_env, users->set_env) << c.name;
  }
  // With the real seam an existing value stays (overwrite 0).
  ASSERT_EQ(0, setenv("ORA_SDTZ", "UTC", 1));
  OracleAgent agent(std::make_shared<RootedFileSystem>("/nonexistent"));
  agent.SetHostTimezoneSource(Zone(0, "Europe/Berlin"));
  EXPECT_TRUE(agent.SetOraSdtzEnvIfEmpty("root").ok());
  EXPECT_STREQ("UTC", getenv("ORA_SDTZ"));
  // The environment is shared by the whole process, so a value left here would reach later tests.
  unsetenv("ORA_SDTZ");
}

}  // namespace
}  // namespace oracle
