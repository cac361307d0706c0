#include "sql/saphana/connection_server.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "sql/saphana/connection_channel.h"
#include "sql/saphana/database.h"
#include "utils/identity.h"
#include "utils/log.h"

namespace saphana {

using connection::Cell;
using connection::LogLine;
using connection::Reply;
using connection::Request;
using connection::RequestKind;

namespace {

constexpr size_t kMaxLineText = 65536;

// Collects this process's log lines for the next reply.
class CapturedLog : public google::LogSink {
 public:
  void send(google::LogSeverity severity, const char*, const char*, int,
            const google::LogMessageTime&, const char* message, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lines_.size() + 1 >= connection::kMaxLogLines) {
      ++dropped_;
      return;
    }
    LogLine line;
    line.severity = severity < google::GLOG_ERROR ? severity : google::GLOG_ERROR;
    line.text.assign(message, length < kMaxLineText ? length : kMaxLineText);
    lines_.push_back(std::move(line));
  }

  std::vector<LogLine> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LogLine> taken;
    taken.swap(lines_);
    if (dropped_ > 0) {
      LogLine line;
      line.severity = google::GLOG_WARNING;
      line.text = std::to_string(dropped_) + " further log lines of the connection were dropped";
      taken.push_back(std::move(line));
      dropped_ = 0;
    }
    return taken;
  }

 private:
  std::mutex mutex_;
  std::vector<LogLine> lines_;
  size_t dropped_ = 0;
};

CapturedLog* captured_log = nullptr;

std::vector<LogLine> TakeLog() {
  return captured_log != nullptr ? captured_log->Take() : std::vector<LogLine>();
}

// Stands in the caller's cursor holder, to see whether a statement emptied
// or replaced it (which destroys this).
class Untouched : public sql::Rows {
 public:
  explicit Untouched(bool* destroyed) : destroyed_(destroyed) {}
  ~Untouched() override { *destroyed_ = true; }
  utils::Status GetColumnProperties(std::vector<sql::ColumnProperties>*) override { return Fail(); }
  utils::Status Next(bool* done) override {
    *done = true;
    return Fail();
  }
  utils::Status ColumnValueAt(unsigned int, std::unique_ptr<sql::ColumnValue>*) override {
    return Fail();
  }

 private:
  static utils::Status Fail() { return utils::Status::FromGenericExcepshun("No cursor"); }
  bool* const destroyed_;
};

void Fail(Reply* reply, const std::string& message) {
  reply->ok = false;
  reply->message = message;
}

void SetStatus(Reply* reply, const utils::Status& status) {
  reply->ok = status.ok();
  if (!status.ok()) reply->message = status.Message();
}

class Server {
 public:
  explicit Server(int fd) : fd_(fd) {}

  int Run() {
    std::string record;
    for (;;) {
      const int got = Read(&record);
      if (got <= 0) return got == 0 ? 0 : 5;
      Request request;
      if (!connection::Decode(record, &request).ok()) return 4;
      Reply reply;
      Handle(request, &reply);
      if (!Write(&reply)) return 5;
      if (request.kind == RequestKind::DISCONNECT) return 0;
    }
  }

 private:
  struct Cursor {
    std::unique_ptr<sql::Rows> rows;
    size_t columns = 0;
  };

  void Handle(const Request& request, Reply* reply) {
    reply->ok = true;
    switch (request.kind) {
      case RequestKind::CONNECT:
        return Connect(request.connect, reply);
      case RequestKind::EXECUTE:
        return Execute(request, reply);
      case RequestKind::NEXT:
        return Next(request.cursor, reply);
      case RequestKind::CLOSE_CURSOR:
        cursors_.erase(request.cursor);
        return;
      case RequestKind::DISCONNECT:
        cursors_.clear();
        database_.reset();
        return;
      default:
        return Fail(reply, "Unknown request kind " + std::to_string(request.kind));
    }
  }

  void Connect(const connection::ConnectRequest& connect, Reply* reply) {
    if (connected_) return Fail(reply, "The connection is already open");
    connected_ = true;
    ConnectionProperties properties;
    properties.username = connect.username;
    properties.password = connect.password;
    properties.dsn = connect.dsn;
    properties.query_timeout_secs = connect.query_timeout_secs;
    properties.attributes.insert(connect.attributes.begin(), connect.attributes.end());
    // Single-threaded: nothing reads the environment while it changes.
    if (!connect.secudir.empty() && ::setenv("SECUDIR", connect.secudir.c_str(), 1) != 0) {
      return Fail(reply, "Cannot set SECUDIR");
    }
    if (!connect.preload_library.empty()) {
      // Naming the library as the driver makes the driver manager load it
      // into this process; the attempt itself is expected to fail.
      ConnectionProperties preload = properties;
      preload.attributes["DRIVER"] = connect.preload_library;
      std::unique_ptr<sql::Database> unused;
      if (!SapHanaDatabase::New(preload, &unused).ok()) {
        CLOG(INFO) << "The above failure is expected and can be ignored";
      }
    }
    SetStatus(reply, SapHanaDatabase::New(properties, &database_));
  }

  void Execute(const Request& request, Reply* reply) {
    if (!database_) return Fail(reply, "The connection is not open");
    bool replaced = false;
    std::unique_ptr<sql::Rows> rows;
    if (request.want_rows) rows.reset(new Untouched(&replaced));
    SetStatus(reply,
              database_->ExecuteStatement(request.statement, request.want_rows ? &rows : nullptr));
    if (!replaced) return;
    reply->rows_reset = true;
    if (!rows) return;
    std::vector<sql::ColumnProperties> properties;
    (void)rows->GetColumnProperties(&properties);
    for (const sql::ColumnProperties& p : properties) {
      reply->columns.push_back(connection::MakeColumn(p));
    }
    const int64_t id = next_cursor_++;
    reply->__set_cursor(id);
    cursors_[id] = Cursor{std::move(rows), properties.size()};
  }

  void Next(int64_t id, Reply* reply) {
    const auto found = cursors_.find(id);
    reply->done = true;
    if (found == cursors_.end()) return Fail(reply, "Unknown cursor " + std::to_string(id));
    Cursor& cursor = found->second;
    bool done = true;
    SetStatus(reply, cursor.rows->Next(&done));
    if (!reply->ok || done) return;
    reply->done = false;
    reply->log = TakeLog();
    for (size_t i = 0; i < cursor.columns; ++i) {
      std::unique_ptr<sql::ColumnValue> value;
      const utils::Status status = cursor.rows->ColumnValueAt(static_cast<unsigned int>(i), &value);
      Cell cell = connection::MakeCell(status.ok() ? value.get() : nullptr);
      if (!status.ok()) cell.__set_error(status.Message());
      cell.log = TakeLog();
      reply->row.push_back(std::move(cell));
    }
  }

  // 1 and a record, 0 at the end of input, -1 on a read error or a record
  // too large.
  int Read(std::string* record) {
    char buffer[65536];
    for (;;) {
      const int got = reader_.Next(record);
      if (got != 0) return got > 0 ? 1 : -1;
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) return 0;
      reader_.Append(buffer, static_cast<size_t>(n));
    }
  }

  bool Write(Reply* reply) {
    std::vector<LogLine> log = TakeLog();
    reply->log.insert(reply->log.end(), log.begin(), log.end());
    std::string payload;
    utils::Status status = connection::Encode(*reply, &payload);
    if (!status.ok()) {
      // A row too large for the channel: answer its failure instead.
      Reply failed;
      failed.done = true;
      Fail(&failed, status.Message());
      if (!connection::Encode(failed, &payload).ok()) return false;
    }
    const std::string bytes = connection::Frame(payload);
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t put = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      sent += static_cast<size_t>(put);
    }
    return true;
  }

  const int fd_;
  connection::RecordReader reader_;
  bool connected_ = false;
  std::unique_ptr<sql::Database> database_;
  std::map<int64_t, Cursor> cursors_;
  int64_t next_cursor_ = 1;
};

void KeepLogToMyself() {
  FLAGS_logtostderr = false;
  FLAGS_alsologtostderr = false;
  FLAGS_stderrthreshold = google::GLOG_FATAL;
  FLAGS_minloglevel = google::GLOG_INFO;
  if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging("saphana-connection");
  for (int severity = google::GLOG_INFO; severity < google::NUM_SEVERITIES; ++severity) {
    google::SetLogDestination(severity, "");
  }
  captured_log = new CapturedLog;
  google::AddLogSink(captured_log);
}

// A positive decimal id that fits its type.
template <typename Id>
bool ParseId(const char* text, Id* id) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || text[0] == '-') return false;
  *id = static_cast<Id>(value);
  return static_cast<unsigned long long>(*id) == value;
}

// Group ids separated by ',' ("" for none).
bool ParseGroups(const std::string& text, std::vector<gid_t>* groups) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    gid_t group = 0;
    if (!ParseId(text.substr(at, end - at).c_str(), &group)) return false;
    groups->push_back(group);
    at = end + 1;
  }
  return true;
}

}  // namespace

int ServeConnection(int fd) { return Server(fd).Run(); }

int RunConnectionProcess(int argc, char** argv) {
  if (argc != 7) _exit(2);
  pid_t parent = 0;
  utils::Identity identity;
  identity.name = argv[3];
  if (!ParseId(argv[2], &parent) || !ParseId(argv[4], &identity.uid) ||
      !ParseId(argv[5], &identity.gid) || !ParseGroups(argv[6], &identity.groups) ||
      parent <= 0 || identity.uid == 0) {
    _exit(2);
  }
  // Before anything else: nothing of the user's runs, and nothing is read
  // from the socket, while this process is root.
  if (utils::SwitchToIdentity(identity) != 0) _exit(6);
  // The switch cleared any death signal; the parent may have ended before
  // this line, hence the check after it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) _exit(3);
  if (::getppid() != parent) _exit(3);
  // As in host_agent itself: a write to a closed socket is an error, not
  // the end of the process (the driver's sockets included).
  ::signal(SIGPIPE, SIG_IGN);
  KeepLogToMyself();
  _exit(ServeConnection(STDIN_FILENO));
}

}  // namespace saphana
