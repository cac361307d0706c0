#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "execd/execd_lib.h"

namespace execd {
namespace {

bool FdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A buffer holding exactly the given payload.
void Fill(input_buffer* in, const std::string& payload) {
  in->reset(payload.size());
  memcpy(in->get(), payload.data(), payload.size());
}

std::string ExceptionText(const std::function<void()>& f) {
  try {
    f();
  } catch (const buffer_exception& e) {
    return e.what();
  }
  return "<no exception>";
}

TEST(CodecTest, FieldEncodings) {
  struct Case {
    std::function<void(std::string*)> put;
    std::string expected;
  } cases[] = {
      {[](std::string* o) { context_base::put_byte(o, 7); }, "7  "},
      {[](std::string* o) { context_base::put_byte(o, 255); }, "255"},
      {[](std::string* o) { context_base::put_int(o, -42); }, "-42         "},
      {[](std::string* o) { context_base::put_int(o, INT32_MIN); }, "-2147483648 "},
      {[](std::string* o) { context_base::put_uint(o, 4294967295u); }, "4294967295  "},
      {[](std::string* o) { context_base::put_string(o, ""); }, "0           "},
      {[](std::string* o) { context_base::put_string(o, "abc"); }, "3           abc"},
  };
  for (const Case& c : cases) {
    std::string out;
    c.put(&out);
    EXPECT_EQ(c.expected, out);
  }
}

TEST(CodecTest, DecodingAndRanges) {
  input_buffer in;
  std::string payload;
  context_base::put_byte(&payload, 200);
  context_base::put_int(&payload, -7);
  context_base::put_uint(&payload, 123456);
  context_base::put_string(&payload, "hello");
  Fill(&in, payload);
  EXPECT_EQ(200, context_base::get_byte(&in));
  EXPECT_EQ(-7, context_base::get_int(&in));
  EXPECT_EQ(123456u, context_base::get_uint(&in));
  EXPECT_EQ("hello", context_base::get_string(&in));
  EXPECT_TRUE(in.eof());

  struct Case {
    std::string payload;
    std::function<void(input_buffer*)> get;
    std::string message;
  } cases[] = {
      {"99999999999 ", [](input_buffer* b) { context_base::get_int(b); },
       "Value out of range (-2147483648,2147483647): 99999999999"},
      {"-1          ", [](input_buffer* b) { context_base::get_uint(b); },
       "Value out of range (0,4294967295): -1"},
      {"256", [](input_buffer* b) { context_base::get_byte(b); },
       "Value out of range (0,255): 256"},
      {"12 ", [](input_buffer* b) { context_base::get_int(b); }, "Buffer access beyond bounds"},
      {"5           abc", [](input_buffer* b) { context_base::get_string(b); },
       "Buffer access beyond bounds"},
  };
  for (const Case& c : cases) {
    input_buffer b;
    Fill(&b, c.payload);
    EXPECT_EQ(c.message, ExceptionText([&] { c.get(&b); })) << c.payload;
  }
  // Text without digits reads as 0.
  input_buffer b;
  Fill(&b, "xyz         ");
  EXPECT_EQ(0, context_base::get_int(&b));
}

TEST(CodecTest, InputBufferReusesCapacity) {
  input_buffer in;
  in.reset(100);
  char* first = in.get();
  in.reset(10);
  EXPECT_EQ(first, in.get());
  EXPECT_EQ(10u, in.length());
  EXPECT_FALSE(in.eof());
  in.take(10);
  EXPECT_TRUE(in.eof());
}

class FramingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv_)); }
  void TearDown() override {
    close(sv_[0]);
    if (sv_[1] >= 0) close(sv_[1]);
  }
  std::string ReadHeader() {
    char h[12];
    EXPECT_EQ(12, read_n(sv_[1], -1, 12, h));
    return std::string(h, 12);
  }
  int sv_[2];
  context_base codec_;
};

TEST_F(FramingTest, HeaderCarriesLengthAndDescriptorCount) {
  output_buffer out;
  out.payload = "ab";
  out.length = 2;
  ASSERT_EQ(0, codec_.send_message(sv_[0], out));
  EXPECT_EQ("8           ", ReadHeader());
  char body[2];
  EXPECT_EQ(2, read_n(sv_[1], -1, 2, body));

  int p[2];
  ASSERT_EQ(0, pipe(p));
  out.stdin_fd = p[0];
  out.stdout_fd = p[1];
  out.stderr_fd = p[1];
  ASSERT_EQ(0, codec_.send_message(sv_[0], out));
  input_buffer in;
  ASSERT_EQ(0, codec_.recv_message(sv_[1], &in, -1));
  EXPECT_EQ("ab", in.text());
  int got_read = in.take_fd(0);
  int got_write = in.fd(1);
  ASSERT_GE(got_read, 0);
  ASSERT_GE(got_write, 0);
  EXPECT_GE(in.fd(2), 0);
  // Received descriptors are close-on-exec and really are the pipe.
  EXPECT_EQ(FD_CLOEXEC, fcntl(got_read, F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(1, write(got_write, "x", 1));
  char c = 0;
  ASSERT_EQ(1, read(p[0], &c, 1));
  EXPECT_EQ('x', c);
  // Descriptors nobody took are closed with the buffer.
  int untaken = in.fd(2);
  in.close_fds();
  EXPECT_FALSE(FdOpen(untaken));
  EXPECT_TRUE(FdOpen(got_read));
  close(got_read);
  close(p[0]);
  close(p[1]);
}

TEST_F(FramingTest, BadHeadersAreRejected) {
  struct Case {
    std::string header;
  } cases[] = {{"3           "}, {"0           "}, {"junk        "}, {"-8          "},
               {"4000000000  "}};
  codec_.set_max_message_length(1000);
  for (const Case& c : cases) {
    ASSERT_EQ(12, write_n(sv_[0], 12, c.header.data()));
    input_buffer in;
    errno = 0;
    EXPECT_EQ(-1, codec_.recv_message(sv_[1], &in, -1)) << c.header;
    EXPECT_EQ(EINVAL, errno);
  }
  // A short header (peer gone) fails too.
  ASSERT_EQ(3, write_n(sv_[0], 3, "8  "));
  shutdown(sv_[0], SHUT_WR);
  input_buffer in;
  EXPECT_EQ(-1, codec_.recv_message(sv_[1], &in, -1));
}

TEST_F(FramingTest, TruncatedPayloadFails) {
  ASSERT_EQ(12, write_n(sv_[0], 12, "40          "));
  ASSERT_EQ(4, write_n(sv_[0], 4, "abcd"));
  shutdown(sv_[0], SHUT_WR);
  input_buffer in;
  EXPECT_EQ(-1, codec_.recv_message(sv_[1], &in, -1));
}

TEST_F(FramingTest, LargePayloadRoundTrip) {
  std::string big(1 << 20, 'q');
  output_buffer out;
  out.payload = big.data();
  out.length = big.size();
  std::thread sender([&] { EXPECT_EQ(0, codec_.send_message(sv_[0], out)); });
  input_buffer in;
  EXPECT_EQ(0, codec_.recv_message(sv_[1], &in, -1));
  sender.join();
  EXPECT_EQ(big, in.text());
}

// A daemon that has closed its end makes sending fail with EPIPE; the
// process, which here keeps SIGPIPE's default action, goes on.
TEST_F(FramingTest, SendingToAClosedPeerFailsWithoutSigpipe) {
  ASSERT_NE(SIG_ERR, signal(SIGPIPE, SIG_DFL));
  close(sv_[1]);
  sv_[1] = -1;
  output_buffer out;
  out.payload = "ab";
  out.length = 2;
  errno = 0;
  EXPECT_EQ(-1, codec_.send_message(sv_[0], out));
  EXPECT_EQ(EPIPE, errno);
}

// Command requests: build, decode, and the decoder's limits and errors.
struct Request {
  std::string command = "/bin/echo";
  std::vector<std::string> args;
  std::vector<std::string> env;
  bool with_env = false;
};

std::string Build(const context_base& codec, const Request& r) {
  std::vector<const char*> argv;
  for (const std::string& a : r.args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::vector<const char*> envp;
  for (const std::string& e : r.env) envp.push_back(e.c_str());
  envp.push_back(nullptr);
  std::string out;
  codec.create_command_message(&out, r.command.c_str(), argv.data(),
                               r.with_env ? envp.data() : nullptr, "/tmp", CHANNEL_STDIN_PIPE,
                               CHANNEL_STDOUT_INHERIT, CHANNEL_STDERR_TO_STDOUT, "", "", 0x41,
                               "nobody", 65534);
  return out;
}

struct Parsed {
  int rc = 0;
  std::string command, in_tag, out_tag, err_tag, error;
  std::vector<std::string> argv, envp;
  param_list params;
};

Parsed Parse(const context_base& codec, const std::string& payload) {
  Parsed p;
  input_buffer in;
  Fill(&in, payload);
  context_base::new_params_list(&p.params);
  char** argv = nullptr;
  char** envp = nullptr;
  p.rc = codec.parse_command_message(&in, &argv, &envp, &p.command, &p.in_tag, &p.out_tag,
                                     &p.err_tag, &p.params, &p.error);
  if (p.rc == 0) {
    for (size_t i = 0; argv[i] != nullptr; ++i) p.argv.push_back(argv[i]);
    for (size_t i = 0; envp != nullptr && envp[i] != nullptr; ++i) p.envp.push_back(envp[i]);
    free_str_array(argv, p.params["arg_count"].value + 2);
    free_str_array(envp, p.params["env_count"].value + 1);
  } else {
    EXPECT_EQ(nullptr, argv);
    EXPECT_EQ(nullptr, envp);
  }
  return p;
}

TEST(CommandMessageTest, RoundTrip) {
  context_base codec;
  Request r;
  r.args = {"-n", "a b", "$HOME"};
  r.env = {"A=1", "B=two"};
  r.with_env = true;
  std::string msg = Build(codec, r);
  Parsed p = Parse(codec, msg);
  ASSERT_EQ(0, p.rc) << p.error;
  EXPECT_EQ("/bin/echo", p.command);
  EXPECT_EQ((std::vector<std::string>{"/bin/echo", "-n", "a b", "$HOME"}), p.argv);
  EXPECT_EQ((std::vector<std::string>{"A=1", "B=two"}), p.envp);
  EXPECT_EQ("stdin", p.in_tag);
  EXPECT_EQ("stdout", p.out_tag);
  EXPECT_EQ("", p.err_tag);
  EXPECT_EQ(1u, p.params["dup_stderr"].value);
  EXPECT_EQ("/tmp", p.params["workdir"].text);
  EXPECT_EQ("nobody", p.params["use_user"].text);
  EXPECT_EQ(65534u, p.params["use_user"].value);
  EXPECT_EQ(0x41u, p.params["ofile_flags"].value);
  // The request starts with the code and the three tags.
  EXPECT_EQ(0u, msg.find("12          EXEC-GENERIC5           stdin6           stdout0   "));

  std::string none;
  EXPECT_EQ(0u, codec.create_command_message(&none, nullptr, nullptr, nullptr, "", CHANNEL_STDIN_NONE,
                                             CHANNEL_STDOUT_PIPE, CHANNEL_STDERR_PIPE, "", "", 0, "",
                                             0));
}

TEST(CommandMessageTest, EntryLimits) {
  context_base codec;
  struct Case {
    size_t args;
    size_t env;
    std::string error;
  } cases[] = {
      {998, 0, ""},
      {999, 0, "Too many command arguments. Max: 1000"},
      {0, 999, ""},
      {0, 1000, "Too many environment variables. Max: 1000"},
  };
  for (const Case& c : cases) {
    Request r;
    r.args.assign(c.args, "x");
    r.env.assign(c.env, "A=1");
    r.with_env = c.env > 0;
    Parsed p = Parse(codec, Build(codec, r));
    EXPECT_EQ(c.error.empty() ? 0 : -1, p.rc) << c.args << "/" << c.env;
    EXPECT_EQ(c.error, p.error);
    if (p.rc == 0) {
      EXPECT_EQ(c.args + 1, p.argv.size());
      EXPECT_EQ(c.env, p.envp.size());
    }
  }
}

TEST(CommandMessageTest, DecoderErrors) {
  context_base codec;
  auto head = [](const std::string& code, int nparams) {
    std::string s;
    context_base::put_string(&s, code);
    for (int i = 0; i < 3; ++i) context_base::put_string(&s, "");
    context_base::put_int(&s, nparams);
    return s;
  };
  auto entry = [](int type, const std::string& value) {
    std::string s;
    context_base::put_byte(&s, type);
    context_base::put_string(&s, value);
    return s;
  };
  struct Case {
    std::string payload;
    std::string error;
  } cases[] = {
      {head("EXEC-OTHER", 0), "Invalid command code"},
      {head("EXEC-GENERIC", 9), "Unsupported parameter count: 9, max: 8"},
      {head("EXEC-GENERIC", 0) + entry(1, ""), "Empty value in command args block."},
      {head("EXEC-GENERIC", 0) + entry(1, "/bin/a") + entry(1, "/bin/b"),
       "Duplicate command string: /bin/b"},
  };
  for (const Case& c : cases) {
    errno = 0;
    Parsed p = Parse(codec, c.payload);
    EXPECT_EQ(-1, p.rc);
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(c.error, p.error);
  }
  // Extra arguments beyond arg_count, unknown parameters and unknown entry
  // types are ignored.
  std::string s = head("EXEC-GENERIC", 1);
  context_base::put_string(&s, "colour");
  context_base::put_uint(&s, 3);
  context_base::put_string(&s, "blue");
  s += entry(1, "/bin/true") + entry(2, "extra") + entry(9, "odd");
  Parsed p = Parse(codec, s);
  ASSERT_EQ(0, p.rc) << p.error;
  EXPECT_EQ((std::vector<std::string>{"/bin/true"}), p.argv);
  // A truncated entry is a codec error.
  std::string cut = head("EXEC-GENERIC", 0) + entry(1, "/bin/true").substr(0, 8);
  input_buffer in;
  Fill(&in, cut);
  param_list params;
  context_base::new_params_list(&params);
  char** argv;
  char** envp;
  std::string a, b, c, d, e;
  EXPECT_THROW(codec.parse_command_message(&in, &argv, &envp, &a, &b, &c, &d, &params, &e),
               buffer_exception);
}

TEST(CommandMessageTest, ReplyBuilders) {
  std::string out;
  context_base::create_exec_done_message(&out, 77);
  context_base::create_error_message(&out, 13, "nope");
  context_base::create_status_message(&out, 768);
  input_buffer in;
  Fill(&in, out);
  EXPECT_EQ("EXEC-DONE", context_base::get_string(&in));
  EXPECT_EQ(77, context_base::get_int(&in));
  EXPECT_EQ("EXEC-ERROR", context_base::get_string(&in));
  EXPECT_EQ(13, context_base::get_int(&in));
  EXPECT_EQ("nope", context_base::get_string(&in));
  EXPECT_EQ("EXEC-STATUS", context_base::get_string(&in));
  EXPECT_EQ(768, context_base::get_int(&in));
  EXPECT_TRUE(in.eof());
}

TEST(CodecTest, SocketPathAndLimits) {
  context_base codec;
  codec.set_socket_paths("/run/velmor");
  EXPECT_EQ("/run/velmor/exec_control_sock", codec.socket_path());
  EXPECT_EQ(1000u, codec.max_arg_entries());
  EXPECT_EQ(1000u, codec.max_env_entries());
  EXPECT_EQ(static_cast<uint32_t>(sysconf(_SC_ARG_MAX)), codec.max_message_length());
  codec.set_socket_paths(std::string(5000, 'd'));
  EXPECT_EQ(4095u, codec.socket_path().size());
}

}  // namespace
}  // namespace execd
