// JSON log lines and the per-thread key/value pairs they carry.
//
// With flag enable_velmor_json_logs (on by default) every glog line is written
// to standard error by base::JsonLogSink as one JSON object followed by a
// newline:
//   {"level": "ERROR", "instant": {"epochSecond": S, "nanoOfSecond": N},
//    "loggerName": "file.cc:12", "threadId": T,"key": "value",...,
//    "message": "..."}
// always on one physical line. The pairs are those the thread attached with
// AddLogKeyValue since its last written line, followed by the three tracing
// pairs. The message and every pair's key and value are escaped as JSON
// requires (EscapeJsonLogText), so no value, whoever wrote it, can end a
// record early or start a line of its own. Pending pairs and tracing values
// are thread-local. With the flag off, glog's text lines are written under
// the rule of FormatTextLogMessage (base/text_logging.h), which the JSON log
// viewer applies to what it prints as well.
#pragma once

#include <cstddef>
#include <string>

#include <gflags/gflags.h>
#include <glog/logging.h>

DECLARE_bool(enable_velmor_json_logs);
DECLARE_bool(enable_velmor_log_thread_locals);

namespace base {

// The switch AddLogKeyValue reads; starts true and is set from the flag of the
// same name by InitJSONLoggingIfEnabled.
extern bool enable_velmor_log_thread_locals;

// The glog sink that writes JSON lines to standard error. Stateless.
class JsonLogSink : public google::LogSink {
 public:
  void send(google::LogSeverity severity, const char* full_filename,
            const char* base_filename, int line,
            const google::LogMessageTime& logmsgtime, const char* message,
            size_t message_len) override;
};

// The one sink, or null while JSON logging is off. Made once, never freed.
extern JsonLogSink* json_log_sink_;

// Configures JSON logging from the flags: registers the sink, limits output to
// ERROR and FATAL unless --logtostderr was given, and turns off glog's own
// destinations. With enable_velmor_json_logs false, glog keeps writing text.
void InitJSONLoggingIfEnabled();

// The sink, or null when JSON logging is off.
JsonLogSink* GetJSONLogSink();

// Attaches a pair to the thread's next JSON line; nothing for an empty value
// or while the thread-locals switch is off.
void AddLogKeyValue(const std::string& key, const std::string& value);

// The thread's pending pairs with the tracing pairs (parentSpanId, spanId,
// tracerId) appended, in line form; clears the pending pairs.
std::string GetAndClearLogKeyValues();

// Sets the thread's three tracing values.
void SetOpentracingContext(const std::string& tracer_id, const std::string& span_id,
                           const std::string& parent_span_id);

// text as the inside of a JSON string: backslash and double quote escaped,
// line feed, carriage return, tab, backspace and form feed as \n \r \t \b \f,
// the other bytes below 0x20 and 0x7F as \u00xx, and the characters that
// Unicode counts as line ends, U+0085, U+2028 and U+2029, as \u0085,
// \u2028 and \u2029 (a reader that splits on them keeps a record whole).
// Other valid UTF-8 is kept as it is; a byte that is not part of valid UTF-8 becomes the four characters
// \xNN (written \\xNN), so the result is valid UTF-8 and a JSON reader
// gives back the text with such bytes in that form.
std::string EscapeJsonLogText(const std::string& text);

// What follows a line break inside a message in the text log and in the
// viewer's output, so that a continuation line never begins like a record.
constexpr char kTextLogIndent[] = "    ";

// The text log's rule, on a whole message: every line break is followed by
// kTextLogIndent; every other byte below 0x20 but tab, 0x7F, the
// C1 controls (U+0080..U+009F, and a byte 0x80..0x9F that is not part of
// valid UTF-8, which a terminal reading bytes obeys), and the line and
// paragraph separators U+2028 and U+2029 (line ends to a reader that splits
// on Unicode's) show as '?'. Any other byte is kept. So the result starts no
// line of its own, for a byte reader or a Unicode one, and moves no cursor.
std::string FormatTextLogMessage(const char* message, size_t message_len);
inline std::string FormatTextLogMessage(const std::string& message) {
  return FormatTextLogMessage(message.data(), message.size());
}

// One JSON line without its newline, from its parts (exposed for tests).
std::string FormatJsonLogLine(google::LogSeverity severity, long long epoch_seconds,
                              long long nano_of_second, const char* full_filename, int line,
                              long long thread_id, const std::string& pairs,
                              const char* message, size_t message_len);

}  // namespace base
