// A small exec daemon for tests, speaking the project's own codec.
//
//   execd_test_daemon --dir=D [--mode=M] [--uid=N] [--ready_fd=F]
//
// Listens on D/exec_control_sock (bound as the starting user, then, with
// --uid, listening as uid N, so peers see that uid). Each connection is
// served by its own process: the request is decoded, appended as one line to
// D/requests.log, and (mode "normal") the command is started with the passed
// descriptors, files, dup_stderr, workdir, user, argv and environment;
// "EXEC-DONE" carries the command's pid and "EXEC-STATUS" its raw wait
// status. Fault modes script the replies instead:
//   error        EXEC-ERROR 13 "scripted failure", EXEC-DONE, EXEC-STATUS 0
//   error_only   EXEC-ERROR 13 "scripted failure", then the connection ends
//   status_first EXEC-STATUS 0 as the first reply
//   close        the request is read whole, then the connection ends
//                without a reply
//   garbage      an undecodable reply
//   bad_close    runs the command, but answers the close with garbage
// The line "ready" is written to descriptor F once the socket listens.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <glog/logging.h>

#include "execd/execd_lib.h"

extern char** environ;

namespace {

using execd::context_base;

struct Options {
  std::string dir;
  std::string mode = "normal";
  long uid = -1;
  int ready_fd = -1;
};

void Reply(const context_base& codec, int conn, const std::string& payload) {
  execd::output_buffer out;
  out.payload = payload.data();
  out.length = payload.size();
  codec.send_message(conn, out);
}

void AppendLog(const std::string& dir, const std::string& line) {
  int fd = open((dir + "/requests.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string l = line + "\n";
  execd::write_n(fd, l.size(), l.data());
  close(fd);
}

std::string Joined(char** array) {
  std::string s;
  for (size_t i = 0; array != nullptr && array[i] != nullptr; ++i) {
    if (i > 0) s += "|";
    s += array[i];
  }
  return s;
}

// Runs in the command's process; never returns.
[[noreturn]] void StartCommand(const std::string& command, char** argv, char** envp,
                               int in_fd, int out_fd, int err_fd, execd::param_list& params) {
  if (in_fd < 0) in_fd = open("/dev/null", O_RDONLY);
  if (out_fd < 0 && !params["stdout_file"].text.empty()) {
    int flags = params["ofile_flags"].value != 0 ? static_cast<int>(params["ofile_flags"].value)
                                                 : (O_WRONLY | O_CREAT | O_TRUNC);
    out_fd = open(params["stdout_file"].text.c_str(), flags, 0600);
    if (out_fd < 0) _exit(126);
  }
  if (err_fd < 0 && params["dup_stderr"].value == 1) {
    err_fd = out_fd >= 0 ? out_fd : STDOUT_FILENO;
  } else if (err_fd < 0 && !params["stderr_file"].text.empty()) {
    int flags = params["ofile_flags"].value != 0 ? static_cast<int>(params["ofile_flags"].value)
                                                 : (O_WRONLY | O_CREAT | O_TRUNC);
    err_fd = open(params["stderr_file"].text.c_str(), flags, 0600);
    if (err_fd < 0) _exit(126);
  }
  if (in_fd >= 0 && execd::dup2_r(in_fd, STDIN_FILENO) < 0) _exit(126);
  if (out_fd >= 0 && execd::dup2_r(out_fd, STDOUT_FILENO) < 0) _exit(126);
  if (err_fd >= 0 && execd::dup2_r(err_fd, STDERR_FILENO) < 0) _exit(126);
  const std::string& workdir = params["workdir"].text;
  if (!workdir.empty() && chdir(workdir.c_str()) != 0) _exit(126);
  const std::string& user = params["use_user"].text;
  if (!user.empty()) {
    struct passwd* pw = getpwnam(user.c_str());
    if (pw == nullptr || pw->pw_uid != params["use_user"].value) _exit(126);
    if (initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 ||
        setuid(pw->pw_uid) != 0) {
      _exit(126);
    }
  }
  signal(SIGPIPE, SIG_DFL);
  char** env = envp != nullptr ? envp : environ;
  if (command.find('/') != std::string::npos) {
    execve(command.c_str(), argv, env);
  } else {
    execvpe(command.c_str(), argv, env);
  }
  _exit(127);
}

// Reads the client's whole request and drops it, so that a close that
// follows always meets a client waiting for its answer, never one still
// sending.
void ReadRequestAndDrop(int conn) {
  context_base codec;
  execd::input_buffer in;
  if (codec.recv_message(conn, &in, -1) == 0) in.close_fds();
}

void Serve(const Options& opt, int conn) {
  context_base codec;
  execd::input_buffer in;
  if (codec.recv_message(conn, &in, -1) != 0) return;

  execd::param_list params;
  context_base::new_params_list(&params);
  char** argv = nullptr;
  char** envp = nullptr;
  std::string command, tag_in, tag_out, tag_err, error_text;
  int rc;
  try {
    rc = codec.parse_command_message(&in, &argv, &envp, &command, &tag_in, &tag_out, &tag_err,
                                     &params, &error_text);
  } catch (const execd::buffer_exception& e) {
    rc = -1;
    error_text = e.what();
    errno = EINVAL;
  }
  if (rc != 0) {
    AppendLog(opt.dir, "rejected=" + error_text);
    std::string reply;
    context_base::create_error_message(&reply, errno, error_text);
    Reply(codec, conn, reply);
    return;
  }
  const size_t arg_slots = params["arg_count"].value + 2;
  const size_t env_slots = params["env_count"].value + 1;
  int pos = 0;
  int in_fd = tag_in == "stdin" ? in.take_fd(pos++) : -1;
  int out_fd = tag_out == "stdout" ? in.take_fd(pos++) : -1;
  int err_fd = tag_err == "stderr" ? in.take_fd(pos++) : -1;
  in.close_fds();
  AppendLog(opt.dir, "command=" + command + ";args=" + Joined(argv + 1) +
                         ";env_count=" + std::to_string(params["env_count"].value) +
                         ";env=" + Joined(envp) + ";workdir=" + params["workdir"].text +
                         ";user=" + params["use_user"].text +
                         ";uid=" + std::to_string(params["use_user"].value) +
                         ";stdout_file=" + params["stdout_file"].text +
                         ";stderr_file=" + params["stderr_file"].text +
                         ";dup_stderr=" + std::to_string(params["dup_stderr"].value) +
                         ";fds=" + tag_in + "," + tag_out + "," + tag_err);

  std::string reply;
  if (opt.mode == "error" || opt.mode == "error_only") {
    context_base::create_error_message(&reply, 13, "scripted failure");
    Reply(codec, conn, reply);
    if (opt.mode == "error") {
      reply.clear();
      context_base::create_exec_done_message(&reply, 0);
      Reply(codec, conn, reply);
      reply.clear();
      context_base::create_status_message(&reply, 0);
      Reply(codec, conn, reply);
    }
  } else if (opt.mode == "status_first") {
    context_base::create_status_message(&reply, 0);
    Reply(codec, conn, reply);
  } else if (opt.mode == "garbage") {
    Reply(codec, conn, "garbage");
  } else if (opt.mode == "normal" || opt.mode == "bad_close") {
    pid_t pid = fork();
    if (pid == 0) {
      close(conn);
      StartCommand(command, argv, envp, in_fd, out_fd, err_fd, params);
    }
    for (int fd : {in_fd, out_fd, err_fd}) {
      if (fd >= 0) close(fd);
    }
    if (pid < 0) {
      context_base::create_error_message(&reply, errno, "fork failed");
      Reply(codec, conn, reply);
    } else {
      context_base::create_exec_done_message(&reply, pid);
      Reply(codec, conn, reply);
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reply.clear();
      if (opt.mode == "bad_close") {
        reply = "garbage";
      } else {
        context_base::create_status_message(&reply, status);
      }
      Reply(codec, conn, reply);
    }
  }
  execd::free_str_array(argv, arg_slots);
  execd::free_str_array(envp, env_slots);
}

bool ParseArgs(int argc, char** argv, Options* opt) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* prefix) -> const char* {
      size_t n = strlen(prefix);
      return a.compare(0, n, prefix) == 0 ? argv[i] + n : nullptr;
    };
    if (const char* v = value("--dir=")) {
      opt->dir = v;
    } else if (const char* v = value("--mode=")) {
      opt->mode = v;
    } else if (const char* v = value("--uid=")) {
      opt->uid = strtol(v, nullptr, 10);
    } else if (const char* v = value("--ready_fd=")) {
      opt->ready_fd = static_cast<int>(strtol(v, nullptr, 10));
    } else {
      fprintf(stderr, "unknown argument %s\n", argv[i]);
      return false;
    }
  }
  return !opt->dir.empty();
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  google::InitGoogleLogging(argv[0]);
  Options opt;
  if (!ParseArgs(argc, argv, &opt)) return 2;
  setpgid(0, 0);
  signal(SIGPIPE, SIG_IGN);

  std::string path = opt.dir + "/" + execd::kExecControlSockName;
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (listener < 0 || path.size() >= sizeof(addr.sun_path)) return 3;
  memcpy(addr.sun_path, path.data(), path.size());
  unlink(path.c_str());
  if (bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) return 4;
  if (opt.uid >= 0) {
    // Peers see the credentials in effect at listen().
    if (setgroups(0, nullptr) != 0 || setresgid(opt.uid, opt.uid, opt.uid) != 0 ||
        setresuid(opt.uid, opt.uid, opt.uid) != 0) {
      return 5;
    }
  }
  if (listen(listener, 64) != 0) return 6;
  if (opt.ready_fd >= 0) {
    execd::write_n(opt.ready_fd, 6, "ready\n");
    close(opt.ready_fd);
  }
  // Connection handlers are reaped by the kernel; each handler waits for its
  // own command.
  signal(SIGCHLD, SIG_IGN);
  for (;;) {
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR) continue;
      return 7;
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(listener);
      signal(SIGCHLD, SIG_DFL);
      if (opt.mode == "close") {
        ReadRequestAndDrop(conn);
      } else {
        Serve(opt, conn);
      }
      close(conn);
      _exit(0);
    }
    close(conn);
  }
}
