// Client of the exec daemon: one execd_process_ctx per command.
//
// The client connects to "<socket_path_prefix>/exec_control_sock", sends one
// command request with up to three standard-stream descriptors, waits for
// "EXEC-DONE", lets the caller write input and read output through pipes, and
// collects the command's raw wait status from "EXEC-STATUS". Before it sends
// anything it checks its peer: the daemon must run as root or as the uid of
// flag execd_daemon_uid, the socket's directory must be owned by one of them
// and not writable by others, and the socket path must fit a Unix socket
// address; a failed check is a connection failure. Failures record an errno
// value and a text (error(), error_text()), are logged at ERROR, and leave
// errno set; codec errors never escape. No operation has a time limit. A
// context belongs to one thread; the destructor closes whatever is open.
//
// No command the daemon starts writes into this process's standard streams
// or log: a stream asked for as "inherited" (CHANNEL_STDOUT_INHERIT,
// CHANNEL_STDERR_INHERIT) is the descriptor given with set_output_fd, or
// else the daemon's children's own output file <log directory>/execd.out
// (utils::OpenChildOutputFile; /dev/null when it cannot be opened). The
// standard-error pipe copied by execd_stream_output or execd_stream_io
// without a string for it is logged line by line, as utils::RunChild logs
// a child's standard error, once the command's status is known.
#pragma once

#include <stdio.h>

#include <cstdint>
#include <string>

#include <gflags/gflags.h>

#include "execd/execd_lib.h"

DECLARE_string(socket_path_prefix);
DECLARE_int32(execd_daemon_uid);

namespace execd {

enum close_mode { CLOSE_WAIT = 0, CLOSE_ABORT = 1 };

class execd_process_ctx : public context_base {
 public:
  execd_process_ctx();
  explicit execd_process_ctx(const std::string& directory);
  ~execd_process_ctx();
  execd_process_ctx(const execd_process_ctx&) = delete;
  execd_process_ctx& operator=(const execd_process_ctx&) = delete;

  void init(const std::string& directory);
  // True when the socket file exists (any type).
  bool daemon_available() const;
  void set_working_dir(const std::string& dir) { workdir_ = dir; }
  // The descriptor (not owned; -1: none) whose copy the next commands get
  // for their "inherited" streams in place of execd.out.
  void set_output_fd(int fd) { output_fd_ = fd; }
  // 0, or -1 with error and error text set.
  int set_context_user(const std::string& name);

  // Starts command (argv: the arguments after the program; envp: the whole
  // environment, or null for the daemon's). 0 when started; -1 local
  // failure; -2 broken reply stream; -4 error reply.
  int execd_spawn(const char* command, const char* const* argv, const char* const* envp,
                  stdio_channel_t stdin_channel, stdio_channel_t stdout_channel,
                  stdio_channel_t stderr_channel);
  // File variant: output into files the daemon opens with ofile_flags.
  int execd_spawn(const char* command, const char* const* argv, const char* const* envp,
                  stdio_channel_t stdin_channel, const char* stdout_file,
                  const char* stderr_file, int ofile_flags);
  // "/bin/sh" "-c" command over a pipe; the caller then calls
  // execd_close(CLOSE_WAIT). Null on failure.
  FILE* execd_popen(const char* command, const char* type);
  // Raw wait status of "/bin/sh" "-c" command, or -1. A null or empty
  // command probes with "exit 0": 1 when it worked.
  int execd_system(const char* command);
  // Copies output until both pipes end; null strings mean this process's
  // standard output or error. 0 or -1.
  int execd_stream_output(std::string* out, std::string* err);
  // Writes input into the standard-input pipe while it copies output as
  // execd_stream_output does, so neither side blocks the other; closes the
  // input pipe when all is written. 0, or -1 (a short write also closes the
  // input pipe and sets error).
  int execd_stream_io(const std::string& input, std::string* out, std::string* err);
  int close_stdin();
  int execd_close(close_mode mode);
  void close_client_context();
  bool execd_is_alive() const;

  int get_exitstatus() const { return exit_status_; }
  // Exit code when the command exited, the signal number when a signal ended
  // it, the raw status otherwise.
  int get_exitcode() const;
  int error() const { return error_; }
  const std::string& error_text() const { return error_text_; }
  int spawn_failure() const { return spawn_failure_; }
  int started_value() const { return started_value_; }
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }

 private:
  int connect_execd();
  // The socket directory's owner and mode; 0 or -1 with errno EPERM.
  int check_peer();
  // SO_PEERCRED of the connected daemon; 0 or -1 with errno EPERM.
  int check_peer_credentials();
  int read_replies();
  // Drains stdout and stderr (into out/err, or this process's own streams
  // when null) until both close; with input, also feeds it to stdin and
  // closes stdin once all is written.
  int pump_streams(const std::string* input, std::string* out, std::string* err);
  // Clears out and err (when given) for a copy; false with errno EINVAL when
  // no command is connected.
  bool start_stream_copy(std::string* out, std::string* err);
  void record_local_failure(const std::string& text);
  // Records err with text followed by its description, logs it and leaves
  // errno set; -1.
  int record_failure(int err, const std::string& text);
  // Closes this side's pipe ends, the popen stream and the descriptors kept
  // for passing; the connection stays open.
  void close_local_ends();
  // Logs the command's standard error collected by the copy, if any.
  void log_errors();

  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int exit_status_ = 0;
  int error_ = 0;
  int spawn_failure_ = 0;
  int started_value_ = 0;
  std::string error_text_;
  int connection_ = -1;
  int ofile_flags_ = 0;
  int passed_stdin_ = -1;
  int passed_stdout_ = -1;
  int passed_stderr_ = -1;
  FILE* stream_ = nullptr;
  std::string stdout_file_;
  std::string stderr_file_;
  std::string workdir_ = ".";
  std::string user_name_;
  uint32_t user_id_ = 0;
  int output_fd_ = -1;
  std::string command_;
  std::string errors_kept_;
  size_t errors_taken_ = 0;
};

// The name of the exec daemon's children's output file (execd.out).
extern const char kChildOutputName[];

}  // namespace execd
