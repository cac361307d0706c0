// Root's side of a SAP HANA connection process: starting it, the round trips
// under root's deadlines, the forwarding database and cursor, and ending it.
#include "sql/saphana/connection_process.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "sql/saphana/connection_channel.h"
#include "utils/child_io.h"
#include "utils/identity.h"
#include "utils/log.h"
#include "utils/stringutils.h"

DEFINE_int32(saphana_connect_timeout_sec, 60,
             "Seconds host_agent waits for a SAP HANA connection process to connect before it "
             "kills the process.");
DEFINE_int32(saphana_statement_timeout_sec, 600,
             "Seconds host_agent waits for one SAP HANA statement when query_timeout_secs of "
             "the connection is 0, before it kills the connection process.");

namespace saphana {

using connection::Cell;
using connection::LogLine;
using connection::Reply;
using connection::Request;
using connection::RequestKind;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kStatementMarginSeconds = 5;
// How long a disconnected child may take to exit before its group is killed.
constexpr int kExitGraceMillis = 2000;
// Longest forwarded log text.
constexpr size_t kMaxLoggedText = 65536;

const char kConnectFailure[] = "Failed to connect to database";
const char kStatementFailure[] = "Error while executing statement ";

int MillisLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left + 1, std::numeric_limits<int>::max()));
}

std::string WaitText(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

}  // namespace

// One child and its socket. Owned by the database and its cursors together;
// used by one thread at a time.
class ConnectionChannel {
 public:
  ConnectionChannel(pid_t pid, int fd, std::string user, int64_t statement_seconds)
      : pid_(pid),
        log_pid_(pid),
        fd_(fd),
        user_(std::move(user)),
        statement_seconds_(statement_seconds) {}
  ~ConnectionChannel() { End(); }
  ConnectionChannel(const ConnectionChannel&) = delete;
  ConnectionChannel& operator=(const ConnectionChannel&) = delete;

  bool open() const { return fd_ >= 0; }
  pid_t pid() const { return pid_; }
  int64_t statement_seconds() const { return statement_seconds_; }

  // One request and its reply, checked for the request's kind, within
  // seconds; the reply's log (not its cells' logs) is logged here. A failure
  // of the round trip ends the child and gives failure_text.
  utils::Status Call(const Request& request, size_t columns, int64_t seconds,
                     const std::string& failure_text, Reply* reply) {
    if (!open()) {
      CLOG(ERROR) << "The SAP HANA connection process has ended";
      return utils::Status::FromGenericExcepshun(failure_text);
    }
    std::string payload;
    utils::Status status = connection::Encode(request, &payload);
    if (!status.ok()) {
      // Nothing was sent: the channel stays usable.
      CLOG(ERROR) << status.Message();
      return utils::Status::FromGenericExcepshun(failure_text);
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    std::string failure = Send(connection::Frame(payload), deadline);
    std::string record;
    if (failure.empty()) failure = Receive(deadline, seconds, &record);
    if (failure.empty()) {
      status = connection::Decode(record, reply);
      if (status.ok()) status = connection::CheckReply(*reply, request.kind, columns);
      if (!status.ok()) failure = "sent a reply that fails its checks (" + status.Message() + ")";
    }
    if (!failure.empty()) {
      const pid_t pid = pid_;
      const int wait_status = End(0);
      CLOG(ERROR) << "SAP HANA connection process " << pid << " of " << user_ << " " << failure
                  << "; its process group was killed (" << WaitText(wait_status) << ")";
      return utils::Status::FromGenericExcepshun(failure_text);
    }
    LogLines(reply->log);
    return utils::Status::OK();
  }

  // Logs forwarded lines at their severity, marked as the child's.
  void LogLines(const std::vector<LogLine>& lines) const {
    for (const LogLine& line : lines) {
      std::string text = line.text.substr(0, kMaxLoggedText);
      std::replace(text.begin(), text.end(), '\n', ' ');
      std::replace(text.begin(), text.end(), '\r', ' ');
      const std::string prefix = "[saphana connection " + std::to_string(log_pid_) + "] ";
      switch (line.severity) {
        case 0:
          CLOG(INFO) << prefix << text;
          break;
        case 1:
          CLOG(WARNING) << prefix << text;
          break;
        default:
          CLOG(ERROR) << prefix << text;
          break;
      }
    }
  }

  // Disconnects (when still open) and ends the child.
  void Close(const std::string& failure_text) {
    if (open()) {
      Request request;
      request.kind = RequestKind::DISCONNECT;
      Reply reply;
      (void)Call(request, 0, statement_seconds_, failure_text, &reply);
    }
    End();
  }

 private:
  // "" or what went wrong.
  std::string Send(const std::string& bytes, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      struct pollfd p = {fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, MillisLeft(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return "did not take its request in time";
      if (ready < 0) return std::string("cannot be written to: ") + std::strerror(errno);
      const ssize_t put =
          ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (put < 0) return std::string("cannot be written to: ") + std::strerror(errno);
      sent += static_cast<size_t>(put);
    }
    return std::string();
  }

  std::string Receive(Clock::time_point deadline, int64_t seconds, std::string* record) {
    char buffer[65536];
    for (;;) {
      const int got = reader_.Next(record);
      if (got == 1) return std::string();
      if (got < 0) return "announced a record larger than the channel allows";
      struct pollfd p = {fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, MillisLeft(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return "did not answer within " + std::to_string(seconds) + " seconds";
      if (ready < 0) return std::string("cannot be read: ") + std::strerror(errno);
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return std::string("cannot be read: ") + std::strerror(errno);
      if (n == 0) return "ended before it answered";
      reader_.Append(buffer, static_cast<size_t>(n));
    }
  }

  // Closes the socket and ends the child, letting it exit on its own for
  // grace_millis first (0: its group is killed at once); its wait status.
  int End(int grace_millis = kExitGraceMillis) {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return Reap(grace_millis);
  }

  // Waits up to grace_millis for the child to exit (without reaping it, so
  // its process id and group stay its own), kills what is left of its group
  // and reaps it.
  int Reap(int grace_millis) {
    if (pid_ <= 0) return 0;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(grace_millis);
    for (;;) {
      siginfo_t info;
      std::memset(&info, 0, sizeof(info));
      const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      if (r == 0 && info.si_pid == pid_) break;
      if (r < 0 && errno != EINTR) break;
      if (Clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  pid_t pid_;
  const pid_t log_pid_;  // pid_ as it was, for the log after the reap
  int fd_;
  const std::string user_;
  const int64_t statement_seconds_;
  connection::RecordReader reader_;
};

namespace {

// A query's cursor in the child.
class ConnectionProcessRows : public sql::Rows {
 public:
  ConnectionProcessRows(std::shared_ptr<ConnectionChannel> channel, int64_t cursor,
                        std::vector<connection::Column> columns, std::string statement)
      : channel_(std::move(channel)),
        cursor_(cursor),
        columns_(std::move(columns)),
        statement_(std::move(statement)) {}

  ~ConnectionProcessRows() override {
    if (!channel_->open()) return;
    Request request;
    request.kind = RequestKind::CLOSE_CURSOR;
    request.cursor = cursor_;
    Reply reply;
    (void)channel_->Call(request, 0, channel_->statement_seconds(), kStatementFailure + statement_,
                         &reply);
  }

  utils::Status GetColumnProperties(std::vector<sql::ColumnProperties>* properties) override {
    if (properties == nullptr) return NullColumnPropertiesArgument();
    properties->clear();
    for (const connection::Column& column : columns_) {
      properties->push_back(connection::MakeColumnProperties(column));
    }
    return utils::Status::OK();
  }

  utils::Status Next(bool* done) override {
    *done = true;
    has_row_ = false;
    row_.clear();
    Request request;
    request.kind = RequestKind::NEXT;
    request.cursor = cursor_;
    Reply reply;
    const utils::Status status =
        channel_->Call(request, columns_.size(), channel_->statement_seconds(),
                       kStatementFailure + statement_, &reply);
    if (!status.ok()) return status;
    if (!reply.ok) return utils::Status::FromGenericExcepshun(reply.message);
    *done = reply.done;
    if (!reply.done) {
      row_ = std::move(reply.row);
      has_row_ = true;
    }
    return utils::Status::OK();
  }

  utils::Status ColumnValueAt(unsigned int index,
                              std::unique_ptr<sql::ColumnValue>* value) override {
    utils::Status status = CheckColumnIndex(index, columns_.size());
    if (!status.ok()) return status;
    if (!has_row_) {
      const std::string message = "No current row";
      CLOG(ERROR) << message;
      return utils::Status::FromGenericExcepshun(message);
    }
    const Cell& cell = row_[index];
    channel_->LogLines(cell.log);
    if (cell.__isset.error) return utils::Status::FromGenericExcepshun(cell.error);
    *value = connection::MakeColumnValue(cell);
    return utils::Status::OK();
  }

 private:
  std::shared_ptr<ConnectionChannel> channel_;
  const int64_t cursor_;
  const std::vector<connection::Column> columns_;
  const std::string statement_;
  bool has_row_ = false;
  std::vector<Cell> row_;
};

}  // namespace

ConnectionProgram OwnConnectionProgram() {
  return ConnectionProgram{"/proc/self/exe", {"host_agent", connection::kConnectionProcessMode}};
}

int64_t StatementDeadlineSeconds(int32_t query_timeout_secs) {
  if (query_timeout_secs > 0) return int64_t{query_timeout_secs} + kStatementMarginSeconds;
  return std::max<int64_t>(FLAGS_saphana_statement_timeout_sec, 1);
}

int64_t ConnectDeadlineSeconds() { return std::max<int64_t>(FLAGS_saphana_connect_timeout_sec, 1); }

DatabaseFactory::DatabaseFactory() : DatabaseFactory(OwnConnectionProgram()) {}

DatabaseFactory::DatabaseFactory(ConnectionProgram program) : program_(std::move(program)) {}

utils::Status DatabaseFactory::New(const ConnectionProperties& properties,
                                   std::unique_ptr<sql::Database>* database) const {
  const std::string& user = properties.process.user;
  utils::Identity identity;
  std::string reason;
  if (utils::ResolveIdentity(user, /*allow_root=*/false, &identity, &reason) != 0) {
    const std::string message = "Cannot run the SAP HANA connection as user " + user + ": " + reason;
    CLOG(ERROR) << message;
    return utils::Status::FromGenericExcepshun(message);
  }
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    const std::string message =
        std::string("Cannot make the SAP HANA connection's socket: ") + std::strerror(errno);
    CLOG(ERROR) << message;
    return utils::Status::FromGenericExcepshun(message);
  }
  const std::vector<std::string> environment = utils::IdentityEnvironment(identity);
  const std::vector<char*> environment_pointers = utils::EnvironmentPointers(environment);
  // host_agent's file is root's alone (mode 0744 as deployed), so the
  // program starts as root and switches to the identity resolved here
  // before it does anything else.
  const std::string groups = utils::Join(identity.groups, ",");
  utils::ChildSpec spec;
  spec.path = program_.path;
  spec.argv = program_.argv;
  spec.argv.insert(spec.argv.end(), {std::to_string(::getpid()), identity.name,
                                     std::to_string(identity.uid), std::to_string(identity.gid),
                                     groups});
  spec.env = &environment_pointers;
  spec.workdir = "/";
  spec.stdin_fd = fds[1];
  spec.own_group = true;
  // It becomes the administrator by itself, so it asks for its own session
  // here: no terminal of root's, and /dev/null on its standard error (its
  // log travels over the socket).
  spec.new_session = true;
  const utils::ChildStart started = utils::StartChild(spec);
  ::close(fds[1]);
  if (started.pid < 0) {
    ::close(fds[0]);
    const std::string message = "Cannot start the SAP HANA connection process as user " + user +
                                ": " + std::strerror(started.start_error);
    CLOG(ERROR) << message;
    return utils::Status::FromGenericExcepshun(message);
  }
  auto channel = std::make_shared<ConnectionChannel>(
      started.pid, fds[0], identity.name, StatementDeadlineSeconds(properties.query_timeout_secs));

  Request request;
  request.kind = RequestKind::CONNECT;
  connection::ConnectRequest& connect = request.connect;
  connect.username = properties.username;
  connect.password = properties.password;
  connect.dsn = properties.dsn;
  connect.query_timeout_secs = properties.query_timeout_secs;
  connect.attributes.insert(properties.attributes.begin(), properties.attributes.end());
  connect.secudir = properties.process.secudir;
  connect.preload_library = properties.process.preload_library;
  request.__isset.connect = true;
  Reply reply;
  utils::Status status =
      channel->Call(request, 0, ConnectDeadlineSeconds(), kConnectFailure, &reply);
  if (!status.ok()) return status;
  if (!reply.ok) {
    channel->Close(kConnectFailure);
    return utils::Status::FromGenericExcepshun(reply.message);
  }
  database->reset(new ConnectionProcessDatabase(std::move(channel)));
  return utils::Status::OK();
}

ConnectionProcessDatabase::ConnectionProcessDatabase(std::shared_ptr<ConnectionChannel> channel)
    : channel_(std::move(channel)) {}

ConnectionProcessDatabase::~ConnectionProcessDatabase() {
  channel_->Close("Failed to disconnect from database");
}

pid_t ConnectionProcessDatabase::pid() const { return channel_->pid(); }

utils::Status ConnectionProcessDatabase::ExecuteStatement(const std::string& statement,
                                                          std::unique_ptr<sql::Rows>* rows) {
  Request request;
  request.kind = RequestKind::EXECUTE;
  request.statement = statement;
  request.want_rows = rows != nullptr;
  Reply reply;
  const utils::Status status =
      channel_->Call(request, 0, channel_->statement_seconds(), kStatementFailure + statement,
                     &reply);
  if (!status.ok()) return status;
  if (rows != nullptr) {
    if (reply.rows_reset) rows->reset();
    if (reply.__isset.cursor) {
      rows->reset(new ConnectionProcessRows(channel_, reply.cursor, std::move(reply.columns),
                                            statement));
    }
  }
  if (!reply.ok) return utils::Status::FromGenericExcepshun(reply.message);
  return utils::Status::OK();
}

}  // namespace saphana
