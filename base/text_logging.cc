// The text log's sink, its file logger and their set-up.
#include "base/text_logging.h"

#include <iostream>

#include "base/logging.h"
#include "base/start_lines.h"

namespace base {

namespace {

// Made once, never freed (glog keeps a pointer to it).
TextLogSink* text_log_sink = nullptr;

}  // namespace

std::string FormatTextLogLine(google::LogSeverity severity, const char* base_filename, int line,
                              const google::LogMessageTime& time, const char* message,
                              size_t message_len) {
  std::string out;
  if (FLAGS_log_prefix) {
    out = google::LogSink::ToString(severity, base_filename, line, time, "", 0);
  }
  out.append(FormatTextLogMessage(message, message_len));
  return out;
}

TextLogSink::TextLogSink(bool log_to_stderr, bool log_to_stdout, bool also_log_to_stderr,
                         int stderr_threshold)
    : log_to_stderr_(log_to_stderr),
      log_to_stdout_(log_to_stdout),
      also_log_to_stderr_(also_log_to_stderr),
      stderr_threshold_(stderr_threshold) {}

std::ostream* TextLogSink::StreamFor(google::LogSeverity severity) const {
  if (log_to_stdout_) return severity >= stderr_threshold_ ? &std::cerr : &std::cout;
  if (log_to_stderr_ || also_log_to_stderr_ || severity >= stderr_threshold_) return &std::cerr;
  return nullptr;
}

void TextLogSink::send(google::LogSeverity severity, const char* /*full_filename*/,
                       const char* base_filename, int line, const google::LogMessageTime& time,
                       const char* message, size_t message_len) {
  std::ostream* out = StreamFor(severity);
  if (out == nullptr) return;
  std::string text = FormatTextLogLine(severity, base_filename, line, time, message, message_len);
  text.push_back('\n');
  out->write(text.data(), static_cast<std::streamsize>(text.size()));
  out->flush();
  if (out == &std::cerr) KeepStartStderrText(text);
}

void TextRuleFileLogger::Write(bool force_flush, time_t timestamp, const char* message,
                               size_t message_len) {
  // An empty write is glog's request to flush.
  if (message_len == 0) {
    if (HoldStartFileLine(glog_logger_, force_flush, timestamp, std::string())) return;
    glog_logger_->Write(force_flush, timestamp, message, message_len);
    return;
  }
  const bool ends_line = message[message_len - 1] == '\n';
  std::string text = FormatTextLogMessage(message, ends_line ? message_len - 1 : message_len);
  if (ends_line) text.push_back('\n');
  // A start that becomes a daemon: its lines go to the daemon's files.
  if (HoldStartFileLine(glog_logger_, force_flush, timestamp, text)) return;
  glog_logger_->Write(force_flush, timestamp, text.data(), text.size());
}

void InitTextLoggingIfEnabled() {
  if (FLAGS_enable_velmor_json_logs || text_log_sink != nullptr) return;
  const bool to_files = !FLAGS_logtostderr && !FLAGS_logtostdout;
  for (int severity = google::GLOG_INFO; severity < google::NUM_SEVERITIES; ++severity) {
    if (to_files) {
      google::base::SetLogger(severity,
                              new TextRuleFileLogger(google::base::GetLogger(severity)));
    } else {
      // glog writes files only while both flags are off; they are turned off
      // below, so its files get no destination.
      google::SetLogDestination(severity, "");
    }
  }
  text_log_sink = new TextLogSink(FLAGS_logtostderr, FLAGS_logtostdout, FLAGS_alsologtostderr,
                                  FLAGS_stderrthreshold);
  FLAGS_logtostderr = false;
  FLAGS_logtostdout = false;
  FLAGS_alsologtostderr = false;
  FLAGS_stderrthreshold = google::NUM_SEVERITIES;
  google::AddLogSink(text_log_sink);
}

}  // namespace base
