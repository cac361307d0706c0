#include "sql/saphana/connection_server.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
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

// Collects this process's log lines for the replies: at most
// connection::kMaxLogLines wait between replies (later ones are counted as
// dropped), each cut at connection::kMaxLogLineBytes.
class CapturedLog : public google::LogSink {
 public:
  void send(google::LogSeverity severity, const char*, const char*, int,
            const google::LogMessageTime&, const char* message, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lines_.size() >= connection::kMaxLogLines) {
      ++dropped_;
      return;
    }
    LogLine line;
    line.severity = severity < google::GLOG_ERROR ? severity : google::GLOG_ERROR;
    line.text.assign(message, std::min(length, connection::kMaxLogLineBytes));
    lines_.push_back(std::move(line));
  }

  // Moves up to limit of the waiting lines, oldest first, to *to; the rest
  // wait for the next call.
  size_t TakeUpTo(size_t limit, std::vector<LogLine>* to) {
    std::lock_guard<std::mutex> lock(mutex_);
    return MoveOldest(std::min(limit, lines_.size()), to);
  }

  // Moves the waiting lines to *to within limit (at least 1): when they do
  // not fit, or lines were dropped, the last line taken says how many were
  // dropped. Nothing waits afterwards.
  size_t TakeAll(size_t limit, std::vector<LogLine>* to) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lines_.size() <= limit && dropped_ == 0) return MoveOldest(lines_.size(), to);
    const size_t kept = MoveOldest(std::min(lines_.size(), limit - 1), to);
    dropped_ += lines_.size();
    lines_.clear();
    LogLine line;
    line.severity = google::GLOG_WARNING;
    line.text = std::to_string(dropped_) + " further log lines of the connection were dropped";
    to->push_back(std::move(line));
    dropped_ = 0;
    return kept + 1;
  }

 private:
  // With mutex_ held: moves the oldest n waiting lines to *to; returns n.
  size_t MoveOldest(size_t n, std::vector<LogLine>* to) {
    const auto end = lines_.begin() + static_cast<std::ptrdiff_t>(n);
    to->insert(to->end(), std::make_move_iterator(lines_.begin()), std::make_move_iterator(end));
    lines_.erase(lines_.begin(), end);
    return n;
  }

  std::mutex mutex_;
  std::vector<LogLine> lines_;
  size_t dropped_ = 0;
};

CapturedLog* captured_log = nullptr;

// The log lines one reply may still carry, its own and its cells' together.
// One is always kept back for the reply's own last lines (and the note of
// what was dropped).
class ReplyLog {
 public:
  // Lines waiting now go to *to while more than the one kept back is left.
  void TakeInto(std::vector<LogLine>* to) {
    if (captured_log == nullptr || left_ <= 1) return;
    left_ -= captured_log->TakeUpTo(left_ - 1, to);
  }
  // Every waiting line, into the reply's own log.
  void Finish(std::vector<LogLine>* to) {
    if (captured_log != nullptr) left_ -= captured_log->TakeAll(left_, to);
  }
  void Charge(size_t lines) { left_ -= lines; }
  void Refund(size_t lines) { left_ += lines; }

 private:
  size_t left_ = connection::kMaxLogLines;
};

// The most bytes of values one reply's rows carry: what is left of a record
// once a reply's largest log (kMaxLogLines full lines) and its own fields
// are counted.
constexpr size_t kMaxBatchBytes = connection::kMaxRecordSize -
                                  connection::kMaxLogLines * (connection::kMaxLogLineBytes + 64) -
                                  65536;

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
      ReplyLog log;
      Handle(request, &reply, &log);
      if (!Write(&reply, &log)) return 5;
      if (request.kind == RequestKind::DISCONNECT) return 0;
    }
  }

 private:
  // A row read ahead that did not fit into the reply it was read for.
  struct Row {
    std::vector<Cell> cells;
    size_t bytes = 0;
    size_t log_lines = 0;
  };

  struct Cursor {
    std::unique_ptr<sql::Rows> rows;
    size_t columns = 0;
    // Rows the next reply asks for: 1 at first, doubling up to what one
    // reply may carry, so a short read stays short and a long one takes
    // few round trips.
    size_t batch = 1;
    std::unique_ptr<Row> pending;
    // A failure met after rows that were sent first, for the next NEXT.
    std::unique_ptr<utils::Status> failure;
    // The driver said there is no further row.
    bool ended = false;
  };

  void Handle(const Request& request, Reply* reply, ReplyLog* log) {
    reply->ok = true;
    switch (request.kind) {
      case RequestKind::CONNECT:
        return Connect(request.connect, reply);
      case RequestKind::EXECUTE:
        return Execute(request, reply);
      case RequestKind::NEXT:
        return Next(request.cursor, reply, log);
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
    Cursor& cursor = cursors_[id];
    cursor.rows = std::move(rows);
    cursor.columns = properties.size();
  }

  // The rows of one reply, each row read whole (every value in column
  // order, as ODBC drivers expect) with what reading it logged. The rows
  // stop at the cursor's batch, at kMaxColumns cells or rows, or before the
  // values pass kMaxBatchBytes (a row that does not fit waits for the next
  // reply; one row alone is always sent, or fails to encode).
  void Next(int64_t id, Reply* reply, ReplyLog* log) {
    const auto found = cursors_.find(id);
    reply->done = true;
    if (found == cursors_.end()) return Fail(reply, "Unknown cursor " + std::to_string(id));
    Cursor& cursor = found->second;
    if (cursor.failure) {
      SetStatus(reply, *cursor.failure);
      cursor.failure.reset();
      return;
    }
    const size_t most_rows =
        cursor.columns == 0 ? connection::kMaxColumns
                            : std::max<size_t>(1, connection::kMaxColumns / cursor.columns);
    size_t rows = 0;
    size_t bytes = 0;
    const auto add = [&](Row* row) {
      reply->cells.insert(reply->cells.end(), std::make_move_iterator(row->cells.begin()),
                          std::make_move_iterator(row->cells.end()));
      bytes += row->bytes;
      ++rows;
    };
    reply->cells.reserve(std::min(cursor.batch, most_rows) * cursor.columns);
    if (cursor.pending) {
      log->Charge(cursor.pending->log_lines);
      add(cursor.pending.get());
      cursor.pending.reset();
    }
    while (!cursor.ended && rows < std::min(cursor.batch, most_rows)) {
      bool done = true;
      const utils::Status status = cursor.rows->Next(&done);
      log->TakeInto(&reply->log);
      if (!status.ok()) {
        if (rows == 0) return SetStatus(reply, status);
        cursor.failure.reset(new utils::Status(status));
        break;
      }
      if (done) {
        cursor.ended = true;
        break;
      }
      auto row = std::make_unique<Row>();
      row->cells.reserve(cursor.columns);
      for (size_t i = 0; i < cursor.columns; ++i) {
        std::unique_ptr<sql::ColumnValue> value;
        const utils::Status read =
            cursor.rows->ColumnValueAt(static_cast<unsigned int>(i), &value);
        Cell cell = connection::MakeCell(read.ok() ? value.get() : nullptr);
        if (!read.ok()) cell.__set_error(read.Message());
        log->TakeInto(&cell.log);
        row->bytes += connection::CellValueBytes(cell);
        row->log_lines += cell.log.size();
        row->cells.push_back(std::move(cell));
      }
      if (rows > 0 && bytes + row->bytes > kMaxBatchBytes) {
        log->Refund(row->log_lines);
        cursor.pending = std::move(row);
        break;
      }
      add(row.get());
    }
    cursor.batch = std::min(cursor.batch * 2, most_rows);
    if (rows == 0) return;
    reply->done = false;
    reply->row_count = static_cast<int32_t>(rows);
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

  bool Write(Reply* reply, ReplyLog* log) {
    log->Finish(&reply->log);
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
