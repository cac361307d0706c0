// A stand-in for ora_helper in the statement-run tests: it takes the
// helper's flags, opens the run's segments as the helper does, and behaves
// as the statement text tells it:
//   "FAKE rows"         writes its view of the run into the result vector
//                       (uid, the flag values, then each pair as key=value)
//                       and exits 0
//   "FAKE error <text>" writes <text> as the error text and exits 0
//   "FAKE exit <code>"  exits with <code>
//   "FAKE sleep <secs>" sleeps, then exits 0
//   "FAKE kill"         kills itself with SIGKILL
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <gflags/gflags.h>

#include "vxa/oracle/channel/query_names.h"
#include "vxa/oracle/channel/shared_records.h"

DEFINE_string(shared_memory_name, "", "Base name of the run's segments.");
DEFINE_string(as_user, "", "User the helper runs as.");
DEFINE_string(session_mode, "", "Session mode text.");
DEFINE_string(oracle_sid, "", "Oracle SID.");
DEFINE_string(oracle_home, "", "Oracle home.");
DEFINE_string(callback_type, "", "Row converter text.");

namespace bip = boost::interprocess;

namespace {

int Run() {
  const std::string name = FLAGS_shared_memory_name;
  if (name.empty()) return 255;
  bip::managed_shared_memory strings(bip::open_only,
                                     (name + oracle::kStringSegmentSharedMemSuffix).c_str());
  auto* query = strings.find<oracle::IpcString>((name + oracle::kSharedMemQueryString).c_str())
                    .first;
  auto* error = strings.find<oracle::IpcString>((name + oracle::kSharedMemErrString).c_str())
                    .first;
  if (query == nullptr || error == nullptr) return 254;
  std::istringstream words(std::string(query->c_str()));
  std::string fake, mode;
  words >> fake >> mode;
  std::string rest;
  std::getline(words >> std::ws, rest);
  if (mode == "error") {
    error->assign(rest.c_str());
    return 0;
  }
  if (mode == "exit") return std::atoi(rest.c_str());
  if (mode == "sleep") {
    sleep(static_cast<unsigned>(std::atoi(rest.c_str())));
    return 0;
  }
  if (mode == "kill") {
    raise(SIGKILL);
    return 253;
  }
  if (mode != "rows") {
    error->assign(("Unknown fake mode " + mode).c_str());
    return 255;
  }
  bip::managed_shared_memory result(bip::open_only, name.c_str());
  bip::managed_shared_memory env(bip::open_only,
                                 (name + oracle::kEnvVarsSegmentSharedMemSuffix).c_str());
  using Rows = oracle::IpcVector<oracle::IpcString>;
  Rows* rows = result.find<Rows>((name + oracle::kSharedMemVector).c_str()).first;
  using Pairs = oracle::IpcVector<oracle::SharedEnvVarsDetail>;
  Pairs* pairs = env.find<Pairs>((name + oracle::kSharedMemEnvVarsVector).c_str()).first;
  if (rows == nullptr || pairs == nullptr) return 252;
  const oracle::IpcVoidAllocator alloc(result.get_segment_manager());
  auto add = [&](const std::string& text) {
    rows->push_back(oracle::IpcString(text.c_str(), alloc));
  };
  add("uid=" + std::to_string(getuid()));
  add(FLAGS_as_user);
  add(FLAGS_session_mode);
  add(FLAGS_oracle_sid);
  add(FLAGS_oracle_home);
  add(FLAGS_callback_type);
  for (const auto& pair : *pairs) {
    add(std::string(pair.key.c_str()) + "=" + pair.value.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  gflags::AllowCommandLineReparsing();
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  int rc;
  try {
    rc = Run();
  } catch (const std::exception& e) {
    rc = 251;
  }
  gflags::ShutDownCommandLineFlags();
  return rc;
}
