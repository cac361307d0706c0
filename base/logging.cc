// JSON log sink, log pairs and the JSON logging set-up.
#include "base/logging.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <iostream>

#include "base/start_lines.h"

DEFINE_bool(enable_velmor_json_logs, true,
            "Choose Velmor JSON format if true, otherwise Google log format.");
DEFINE_bool(enable_velmor_log_thread_locals, true,
            "If enabled, use thread locals to store JSON attributes before logging. "
            "Otherwise, JSON attributes are not logged.");

namespace base {

bool enable_velmor_log_thread_locals = true;
JsonLogSink* json_log_sink_ = nullptr;

namespace {

struct LogThreadState {
  std::string pending;
  std::string tracer_id = "${ctx:tracerId}";
  std::string span_id = "${ctx:spanId}";
  std::string parent_span_id = "${ctx:parentSpanId}";
};

// Reached through a trivially destructible pointer: a line written by another
// thread-local destructor after this state is gone carries no pairs instead
// of touching freed memory.
thread_local LogThreadState* tls_state = nullptr;
thread_local bool tls_gone = false;

struct LogThreadCleanup {
  ~LogThreadCleanup() {
    delete tls_state;
    tls_state = nullptr;
    tls_gone = true;
  }
};
thread_local LogThreadCleanup tls_cleanup;

LogThreadState* State() {
  if (tls_state == nullptr && !tls_gone) {
    (void)&tls_cleanup;
    tls_state = new LogThreadState();
  }
  return tls_state;
}

// Pairs stay pending until a line reaches the sink; with JSON logging off none
// does, so a thread's pending text is bounded and starts over when full.
constexpr size_t kMaxPendingPairsBytes = 64 * 1024;

void AppendJsonNumber(std::string* out, long long v) { out->append(std::to_string(v)); }

}  // namespace

namespace {

// Length of the valid UTF-8 sequence that starts at text[i] (lead byte at or
// above 0x80), or 0 when the bytes there are not one: a stray continuation
// byte, a lead byte without its continuation bytes, an overlong form, a
// surrogate or a code point above U+10FFFF.
size_t Utf8SequenceLength(const char* text, size_t size, size_t i) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (size - i < length) return 0;
  const unsigned char second = static_cast<unsigned char>(text[i + 1]);
  if (second < low || second > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if (next < 0x80 || next > 0xBF) return 0;
  }
  return length;
}

const char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string EscapeJsonLogText(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 8);
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t length = Utf8SequenceLength(text.data(), text.size(), i);
      const unsigned char c1 = length > 1 ? static_cast<unsigned char>(text[i + 1]) : 0;
      const unsigned char c2 = length > 2 ? static_cast<unsigned char>(text[i + 2]) : 0;
      if (length == 2 && c == 0xC2 && c1 == 0x85) {
        out.append("\\u0085");  // NEL
        i += length;
      } else if (length == 3 && c == 0xE2 && c1 == 0x80 && (c2 == 0xA8 || c2 == 0xA9)) {
        out.append(c2 == 0xA8 ? "\\u2028" : "\\u2029");  // line and paragraph separators
        i += length;
      } else if (length > 0) {
        out.append(text, i, length);
        i += length;
      } else {
        // Read back as the four characters \xNN.
        out.append("\\\\x").push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 0xF]);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\u00").push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  return out;
}

std::string FormatTextLogMessage(const char* message, size_t message_len) {
  std::string out;
  out.reserve(message_len + 16);
  for (size_t i = 0; i < message_len;) {
    const unsigned char c = static_cast<unsigned char>(message[i]);
    if (c == '\n') {
      out.push_back('\n');
      out.append(kTextLogIndent);
      ++i;
    } else if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x80) {
      out.push_back('?');  // the other C0 controls and DEL
      ++i;
    } else {
      const size_t length = Utf8SequenceLength(message, message_len, i);
      const unsigned char c1 = length > 1 ? static_cast<unsigned char>(message[i + 1]) : 0;
      const unsigned char c2 = length > 2 ? static_cast<unsigned char>(message[i + 2]) : 0;
      if (length == 2 && c == 0xC2 && c1 <= 0x9F) {
        out.push_back('?');  // a C1 control, U+0080..U+009F
        i += 2;
      } else if (length == 3 && c == 0xE2 && c1 == 0x80 && (c2 == 0xA8 || c2 == 0xA9)) {
        out.push_back('?');  // U+2028 and U+2029, line ends to a Unicode reader
        i += 3;
      } else if (length > 0) {
        out.append(message + i, length);
        i += length;
      } else {
        // A byte outside valid UTF-8: in 0x80..0x9F a C1 control to a
        // terminal that reads bytes, otherwise kept.
        out.push_back(c <= 0x9F ? '?' : static_cast<char>(c));
        ++i;
      }
    }
  }
  return out;
}

void AddLogKeyValue(const std::string& key, const std::string& value) {
  if (!enable_velmor_log_thread_locals || value.empty()) return;
  LogThreadState* s = State();
  if (s == nullptr) return;
  const std::string escaped_key = EscapeJsonLogText(key);
  const std::string escaped = EscapeJsonLogText(value);
  if (s->pending.size() + escaped_key.size() + escaped.size() + 6 > kMaxPendingPairsBytes) {
    s->pending.clear();
  }
  s->pending.append(",\"").append(escaped_key).append("\": \"");
  s->pending.append(escaped).append("\"");
}

std::string GetAndClearLogKeyValues() {
  LogThreadState* s = State();
  if (s == nullptr) return std::string();
  AddLogKeyValue("parentSpanId", s->parent_span_id);
  AddLogKeyValue("spanId", s->span_id);
  AddLogKeyValue("tracerId", s->tracer_id);
  std::string out;
  out.swap(s->pending);
  return out;
}

void SetOpentracingContext(const std::string& tracer_id, const std::string& span_id,
                           const std::string& parent_span_id) {
  LogThreadState* s = State();
  if (s == nullptr) return;
  s->tracer_id = tracer_id;
  s->span_id = span_id;
  s->parent_span_id = parent_span_id;
}

std::string FormatJsonLogLine(google::LogSeverity severity, long long epoch_seconds,
                              long long nano_of_second, const char* full_filename, int line,
                              long long thread_id, const std::string& pairs,
                              const char* message, size_t message_len) {
  std::string out;
  out.reserve(160 + pairs.size() + message_len);
  out.append("{\"level\": \"").append(google::GetLogSeverityName(severity)).append("\"");
  out.append(", \"instant\": {\"epochSecond\": ");
  AppendJsonNumber(&out, epoch_seconds);
  out.append(", \"nanoOfSecond\": ");
  AppendJsonNumber(&out, nano_of_second);
  out.append("}");
  out.append(", \"loggerName\": \"");
  out.append(EscapeJsonLogText(full_filename != nullptr ? full_filename : ""));
  out.append(":").append(std::to_string(line)).append("\"");
  out.append(", \"threadId\": ");
  AppendJsonNumber(&out, thread_id);
  out.append(pairs);
  out.append(", \"message\": \"");
  out.append(EscapeJsonLogText(std::string(message, message_len)));
  out.append("\"}");
  return out;
}

void JsonLogSink::send(google::LogSeverity severity, const char* full_filename,
                       const char* /*base_filename*/, int line,
                       const google::LogMessageTime& /*logmsgtime*/, const char* message,
                       size_t message_len) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  const long long tid = static_cast<long long>(syscall(SYS_gettid));
  std::string text =
      FormatJsonLogLine(severity, static_cast<long long>(now.tv_sec),
                        static_cast<long long>(now.tv_usec) * 1000, full_filename, line, tid,
                        GetAndClearLogKeyValues(), message, message_len);
  text.push_back('\n');
  std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cerr.flush();
  KeepStartStderrText(text);
}

void InitJSONLoggingIfEnabled() {
  enable_velmor_log_thread_locals = FLAGS_enable_velmor_log_thread_locals;
  if (!FLAGS_enable_velmor_json_logs) return;
  if (json_log_sink_ == nullptr) {
    json_log_sink_ = new JsonLogSink();
    google::AddLogSink(json_log_sink_);
  }
  if (!FLAGS_logtostderr) FLAGS_minloglevel = google::GLOG_ERROR;
  FLAGS_logtostderr = false;
  // glog writes nothing itself: no text line to standard output or error.
  FLAGS_logtostdout = false;
  FLAGS_alsologtostderr = false;
  FLAGS_log_prefix = false;
  FLAGS_stderrthreshold = google::NUM_SEVERITIES;
  for (int severity = google::GLOG_INFO; severity < google::NUM_SEVERITIES; ++severity) {
    google::SetLogDestination(severity, "");
  }
}

JsonLogSink* GetJSONLogSink() { return json_log_sink_; }

}  // namespace base
