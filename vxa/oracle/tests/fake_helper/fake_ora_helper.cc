// A stand-in for ora_helper in the statement-run tests: it takes the
// helper's flags, opens the run's segments as the helper does, and behaves
// as the statement text tells it:
//   "FAKE rows"         writes its view of the run into the result vector
//                       (uid, gid, the flag values, each pair as key=value,
//                       then its environment, sorted) and exits 0
//   "FAKE error <text>" writes <text> as the error text and exits 0
//   "FAKE exit <code>"  exits with <code>
//   "FAKE sleep <secs>" sleeps, then exits 0
//   "FAKE kill"         kills itself with SIGKILL
//   "FAKE print <n>"    prints n bytes on its standard output (lines of
//                       'x'), then exits 0
//   "FAKE <hostile>"    turns against the host, as the Oracle user could
//                       (Hostile below: garbage, lock, swap, loop, stop)
// Any other statement is a query run: the helper appends its view of the run
// to the record file and answers from the answer file (answer_codec.h),
// after the answer "*" of kind delay (a wait in milliseconds) and "*print"
// of kind print (that many bytes printed, as "FAKE print").
// A helper that does not run as the user its --as_user flag names (the
// host's identity switch failed) writes an error text and exits 255.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <gflags/gflags.h>

#include "sql/oracle/results/query_result.h"
#include "vxa/oracle/channel/query_names.h"
#include "vxa/oracle/channel/query_result_callback_type.h"
#include "vxa/oracle/channel/shared_records.h"
#include "vxa/oracle/tests/fake_helper/answer_codec.h"

DEFINE_string(shared_memory_name, "", "Base name of the run's segments.");
DEFINE_string(as_user, "", "User the helper runs as.");
DEFINE_string(session_mode, "", "Session mode text.");
DEFINE_string(oracle_sid, "", "Oracle SID.");
DEFINE_string(oracle_home, "", "Oracle home.");
DEFINE_string(callback_type, "", "Row converter text.");

extern char** environ;

namespace bip = boost::interprocess;

namespace {

namespace fh = oracle::fake_helper;
using CB = oracle::QueryResultCallbackType;

// The name of the user this process runs as.
std::string RunningAs() {
  struct passwd* pw = getpwuid(getuid());
  return pw != nullptr ? pw->pw_name : "uid" + std::to_string(getuid());
}

// The whole object behind segment, mapped read-write; null when it cannot be.
uint64_t* MapWhole(const std::string& segment, size_t* words) {
  const int fd = shm_open(("/" + segment).c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  struct stat st;
  void* p = MAP_FAILED;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  close(fd);
  if (p == MAP_FAILED) return nullptr;
  *words = static_cast<size_t>(st.st_size) / 8;
  return static_cast<uint64_t*>(p);
}

// Every 8-byte word set to a far offset (even, so a string reads as long
// with a huge length, and every offset pointer points far outside).
void Scribble(uint64_t* words, size_t count, uint64_t pattern) {
  for (size_t i = 0; i < count; ++i) words[i] = pattern + i * 8;
}

// What a hostile helper does to its run's segments; returns its exit code.
//   garbage  every word of the three segments rewritten as a far pointer
//   lock     takes the result and string segments' manager locks, writes an
//            error text and exits while holding them
//   swap     replaces B and B + "STR" by new full-size objects of the same
//            names and cuts the originals to 0 bytes
//   loop     leaves a child that keeps rewriting B and B + "STR" for 3 s
//            while the host reads them
//   stop     ignores SIGTERM, leaves a child in its group that does too, writes
//            "<pid> <child pid>" to kFakeStopPath and stops itself (SIGSTOP)
//   linger   cuts its standard output to 0 bytes, leaves a child in its group
//            and one in a session of its own, both printing a line every
//            100 ms for 10 s (SIGPIPE ignored), names them in kFakeLingerPath
//            and exits at once
int Hostile(const std::string& mode, const std::string& name) {
  const std::string segments[] = {name, name + oracle::kStringSegmentSharedMemSuffix,
                                  name + oracle::kEnvVarsSegmentSharedMemSuffix};
  if (mode == "garbage") {
    for (const std::string& segment : segments) {
      size_t count = 0;
      uint64_t* words = MapWhole(segment, &count);
      if (words == nullptr) return 240;
      Scribble(words, count, uint64_t{1} << 40);
    }
    return 0;
  }
  if (mode == "lock") {
    bip::managed_shared_memory result(bip::open_only, segments[0].c_str());
    bip::managed_shared_memory strings(bip::open_only, segments[1].c_str());
    auto* error = strings.find<oracle::IpcString>((name + oracle::kSharedMemErrString).c_str())
                      .first;
    if (error == nullptr) return 241;
    auto inner = [&] {
      error->assign("ORA-03113: the helper ended holding its segments' locks");
      _exit(0);
    };
    auto outer = [&] { strings.atomic_func(inner); };
    result.atomic_func(outer);
    return 242;
  }
  if (mode == "swap") {
    for (const std::string& segment : {segments[0], segments[1]}) {
      const std::string path = "/" + segment;
      const int original = shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
      struct stat st;
      if (original < 0 || fstat(original, &st) != 0) return 243;
      shm_unlink(path.c_str());
      const int other = shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (other < 0 || ftruncate(other, st.st_size) != 0 || ftruncate(original, 0) != 0) {
        return 244;
      }
      close(other);
      close(original);
    }
    return 0;
  }
  if (mode == "loop") {
    size_t result_words = 0, string_words = 0;
    uint64_t* result = MapWhole(segments[0], &result_words);
    uint64_t* strings = MapWhole(segments[1], &string_words);
    if (result == nullptr || strings == nullptr) return 245;
    int ready[2];
    if (pipe(ready) != 0) return 246;
    const pid_t child = fork();
    if (child < 0) return 246;
    if (child == 0) {
      close(ready[0]);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      for (uint64_t round = 0; std::chrono::steady_clock::now() < end; ++round) {
        const uint64_t pattern = (round % 2 == 0 ? uint64_t{1} << 40 : uint64_t{3} << 44);
        Scribble(strings, string_words, pattern);
        Scribble(result, result_words, pattern);
        if (round == 0) close(ready[1]);  // one full pass done
      }
      _exit(0);
    }
    close(ready[1]);
    char byte;
    while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    return 0;
  }
  if (mode == "linger") {
    if (ftruncate(STDOUT_FILENO, 0) == 0) std::printf("truncated the log\n");
    std::fflush(stdout);
    signal(SIGPIPE, SIG_IGN);
    pid_t writers[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      writers[i] = fork();
      if (writers[i] < 0) return 247;
      if (writers[i] > 0) continue;
      if (i == 1) setsid();
      const std::string line = std::string(i == 0 ? "group" : "session") + " writer\n";
      for (int round = 0; round < 100; ++round) {
        if (write(STDOUT_FILENO, line.data(), line.size()) < 0) {
        }
        usleep(100000);
      }
      _exit(0);
    }
    const std::string pids = std::to_string(getpid()) + " " + std::to_string(writers[0]) + " " +
                             std::to_string(writers[1]) + "\n";
    const int fd = open(fh::kFakeLingerPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, pids.data(), pids.size()) != static_cast<ssize_t>(pids.size())) {
      return 248;
    }
    close(fd);
    return 0;
  }
  if (mode == "stop") {
    signal(SIGTERM, SIG_IGN);
    const pid_t child = fork();
    if (child < 0) return 247;
    if (child == 0) {
      for (;;) pause();
    }
    const std::string pids = std::to_string(getpid()) + " " + std::to_string(child) + "\n";
    const int fd = open(fh::kFakeStopPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, pids.data(), pids.size()) != static_cast<ssize_t>(pids.size())) {
      return 248;
    }
    close(fd);
    raise(SIGSTOP);
    return 0;
  }
  return -1;
}

template <typename T>
void WriteValue(const std::string& name, const std::string& payload) {
  T value;
  fh::Decode(payload, &value);
  oracle::QueryResult<T>(name).WriteResultToSharedMemory(value);
}

// Decodes payload as the result type of callback and writes it.
bool WriteAnswer(CB::Type callback, const std::string& name, const std::string& payload) {
  switch (callback) {
    case CB::Noop:
    case CB::CheckIfRacHost: WriteValue<bool>(name, payload); return true;
    case CB::GetSingleString: WriteValue<std::string>(name, payload); return true;
    case CB::GetSingleInteger: WriteValue<int>(name, payload); return true;
    case CB::GetAllDatabaseDetail:
    case CB::GetAllDatabaseDetailCdbSupported:
      WriteValue<std::vector<vxa::OracleDatabase>>(name, payload); return true;
    case CB::GetAllInstanceDetail:
      WriteValue<std::vector<vxa::OracleInstance>>(name, payload); return true;
    case CB::GetAllTablespaces:
      WriteValue<std::vector<vxa::OracleTablespace>>(name, payload); return true;
    case CB::GetRmanBackupJob:
      WriteValue<std::vector<vxa::OracleRmanBackupJobDetail>>(name, payload); return true;
    case CB::GetArchivedLog:
      WriteValue<std::vector<vxa::OracleArchivedLogDetail>>(name, payload); return true;
    case CB::GetArchivedLogRanges:
      WriteValue<std::vector<vxa::OracleArchivedLogRange>>(name, payload); return true;
    case CB::GetOnlineRedoLogDetails:
      WriteValue<std::vector<vxa::OracleOnlineRedoLogDetail>>(name, payload); return true;
    case CB::GetRmanStatus:
      WriteValue<std::vector<vxa::OracleRmanStatusDetail>>(name, payload); return true;
    case CB::GetRmanOperationStatus:
      WriteValue<std::vector<vxa::OracleRmanOperationStatus>>(name, payload); return true;
    case CB::GetBackupPiece:
      WriteValue<std::vector<oracle::BackupPieceDetail>>(name, payload); return true;
    case CB::GetBackupArchivelog:
      WriteValue<std::vector<oracle::BackupArchivelogDetail>>(name, payload); return true;
    case CB::GetDatabaseIncarnation:
      WriteValue<std::vector<vxa::OracleDatabaseIncarnationDetail>>(name, payload); return true;
    case CB::GetDatafile:
      WriteValue<std::vector<vxa::OracleDatafileDetail>>(name, payload); return true;
    case CB::GetTempfile:
    case CB::GetArchiveDest:
    case CB::GetDataGuardConfig:
      WriteValue<std::vector<std::string>>(name, payload); return true;
    case CB::GetDatafileCopy:
      WriteValue<std::vector<vxa::OracleDatafileCopyDetail>>(name, payload); return true;
    case CB::GetControlfile:
      WriteValue<std::vector<vxa::OracleControlfileDetail>>(name, payload); return true;
    case CB::GetBackupFile:
      WriteValue<std::vector<vxa::OracleBackupFileDetail>>(name, payload); return true;
    case CB::GetAsmDskGrp:
      WriteValue<std::vector<vxa::OracleAsmDiskGroupDetail>>(name, payload); return true;
    case CB::GetRecoveryAreaUsage:
      WriteValue<std::vector<vxa::OracleRecoveryAreaUsage>>(name, payload); return true;
    case CB::GetParameter: WriteValue<oracle::ParameterDetail>(name, payload); return true;
    case CB::GetDbaDataFile:
      WriteValue<std::vector<vxa::OracleDbaDataFileDetail>>(name, payload); return true;
    case CB::GetDbaTblspaces:
      WriteValue<std::vector<vxa::OracleDbaTblSpaceDetail>>(name, payload); return true;
    case CB::GetDnfs: WriteValue<std::vector<oracle::DnfsMountDetail>>(name, payload); return true;
    case CB::GetVectorInteger: WriteValue<std::vector<long>>(name, payload); return true;
    case CB::GetSeqNumRangeForThread:
      WriteValue<std::vector<vxa::OracleSequenceNumRange>>(name, payload); return true;
    case CB::GetBackupAsyncIo:
      WriteValue<std::vector<vxa::OracleBackupAsyncIoDetail>>(name, payload); return true;
    case CB::GetBackupSyncIo:
      WriteValue<std::vector<vxa::OracleBackupSyncIoDetail>>(name, payload); return true;
    case CB::GetSessionLongops:
      WriteValue<std::vector<vxa::OracleSessionLongopsDetail>>(name, payload); return true;
    default: return false;
  }
}

int64_t SegmentSize(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat st;
  const int64_t size = fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  close(fd);
  return size;
}

int QueryRun(const std::string& name, const std::string& statement, oracle::IpcString* error) {
  bip::managed_shared_memory env(bip::open_only,
                                 (name + oracle::kEnvVarsSegmentSharedMemSuffix).c_str());
  using Pairs = oracle::IpcVector<oracle::SharedEnvVarsDetail>;
  Pairs* pairs = env.find<Pairs>((name + oracle::kSharedMemEnvVarsVector).c_str()).first;
  if (pairs == nullptr) return 252;
  fh::RecordedRun run;
  run.prefix = name.substr(0, name.find("OraMem"));
  run.size = SegmentSize(name);
  run.callback_type = FLAGS_callback_type;
  run.as_user = RunningAs();
  run.mode = FLAGS_session_mode;
  run.sid = FLAGS_oracle_sid;
  run.oracle_home = FLAGS_oracle_home;
  run.statement = statement;
  for (const auto& pair : *pairs) run.env.emplace_back(pair.key.c_str(), pair.value.c_str());
  const std::string record = fh::EncodeRun(run);
  const int fd = open(fh::kFakeRecordPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 250;
  const bool written = write(fd, record.data(), record.size()) ==
                       static_cast<ssize_t>(record.size());
  close(fd);
  if (!written) return 250;

  std::ifstream in(fh::kFakeAnswersPath, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const fh::Answers answers = fh::DecodeAnswers(bytes);
  const auto delay = answers.find("*");
  if (delay != answers.end() && delay->second.kind == "delay") {
    usleep(static_cast<useconds_t>(std::atoi(delay->second.payload.c_str())) * 1000);
  }
  // Every query run prints this many bytes first (lines of 64).
  const auto noise = answers.find("*print");
  if (noise != answers.end() && noise->second.kind == "print") {
    std::string chunk(65536, 'x');
    for (size_t i = 63; i < chunk.size(); i += 64) chunk[i] = '\n';
    unsigned long long left = std::strtoull(noise->second.payload.c_str(), nullptr, 10);
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<unsigned long long>(left, chunk.size()));
      const ssize_t put = write(STDOUT_FILENO, chunk.data(), n);
      if (put <= 0) return 246;
      left -= static_cast<unsigned long long>(put);
    }
  }
  const std::string at_sid = run.prefix + "@" + run.sid;
  fh::Answers::const_iterator it = answers.end();
  for (const std::string& key : {"stmt:" + statement, at_sid + "/" + run.as_user, at_sid,
                                 run.prefix + "/" + run.as_user, run.prefix}) {
    it = answers.find(key);
    if (it != answers.end()) break;
  }
  if (it == answers.end()) return 0;
  if (it->second.kind == "sleep") {
    sleep(static_cast<unsigned>(std::atoi(it->second.payload.c_str())));
    return 0;
  }
  if (it->second.kind == "error") {
    error->assign(it->second.payload.c_str());
    return 0;
  }
  if (it->second.kind == "hostile") {
    const int rc = Hostile(it->second.payload, name);
    return rc >= 0 ? rc : 249;
  }
  CB callback;
  callback.FromString(FLAGS_callback_type);
  if (!WriteAnswer(callback.type(), name, it->second.payload)) {
    error->assign(("No result type for callback " + FLAGS_callback_type).c_str());
  }
  return 0;
}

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
  if (RunningAs() != FLAGS_as_user) {
    error->assign(("The helper runs as " + RunningAs() + ", not as " + FLAGS_as_user).c_str());
    return 255;
  }
  const std::string statement(query->c_str());
  if (statement.compare(0, 5, "FAKE ") != 0) return QueryRun(name, statement, error);
  std::istringstream words(statement);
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
  if (mode == "print") {
    std::string chunk(65536, 'x');
    for (size_t i = 63; i < chunk.size(); i += 64) chunk[i] = '\n';
    unsigned long long left = std::strtoull(rest.c_str(), nullptr, 10);
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<unsigned long long>(left, chunk.size()));
      const ssize_t put = write(STDOUT_FILENO, chunk.data(), n);
      if (put <= 0) return 246;
      left -= static_cast<unsigned long long>(put);
    }
    return 0;
  }
  const int hostile = Hostile(mode, name);
  if (hostile >= 0) return hostile;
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
  add("gid=" + std::to_string(getgid()));
  add(FLAGS_as_user);
  add(FLAGS_session_mode);
  add(FLAGS_oracle_sid);
  add(FLAGS_oracle_home);
  add(FLAGS_callback_type);
  for (const auto& pair : *pairs) {
    add(std::string(pair.key.c_str()) + "=" + pair.value.c_str());
  }
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.push_back(*e);
  std::sort(environment.begin(), environment.end());
  for (const std::string& entry : environment) add("env:" + entry);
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
