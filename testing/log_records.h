// Test kit: root's log as both log modes would write it, for tests that feed
// root a value another user or program chose.
//
// While alive, BothLogModes receives every glog line (INFO included) and
// renders it twice: as the text mode writes it (base::FormatTextLogLine:
// glog's prefix, the message under the text rule, and a newline) and as the
// JSON mode writes it (the sink's line and a newline). OneRecordPerLine() then says what is wrong with that log, or
// "" when nothing is: a physical line of the text log that starts with the
// forged text, a control byte other than tab and the line end in the text
// log, or a line of the JSON log that is not one JSON object whose message
// is valid UTF-8.
#pragma once

#include <glog/logging.h>
#include <rapidjson/document.h>

#include <mutex>
#include <sstream>
#include <string>

#include "base/logging.h"
#include "base/text_logging.h"

namespace testing_kit {

// The first byte of text that the text log never writes raw (one below 0x20
// but tab and the line end, or 0x7F), or -1 when there is none.
inline int RawControlByte(const std::string& text) {
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n') || u == 0x7f) return u;
  }
  return -1;
}

class BothLogModes : public google::LogSink {
 public:
  BothLogModes() { google::AddLogSink(this); }
  ~BothLogModes() override { google::RemoveLogSink(this); }
  BothLogModes(const BothLogModes&) = delete;
  BothLogModes& operator=(const BothLogModes&) = delete;

  using google::LogSink::send;

  void send(google::LogSeverity severity, const char* full_filename, const char* base_filename,
            int line, const google::LogMessageTime& time, const char* message,
            size_t message_len) override {
    const std::string text =
        base::FormatTextLogLine(severity, base_filename, line, time, message, message_len) + "\n";
    const std::string json = base::FormatJsonLogLine(severity, 1, 0, full_filename, line, 1, "",
                                                     message, message_len) +
                             "\n";
    std::lock_guard<std::mutex> lock(mu_);
    text_ += text;
    json_ += json;
    if (message_len > 0) messages_.append(message, message_len).push_back('\n');
  }

  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  std::string Json() {
    std::lock_guard<std::mutex> lock(mu_);
    return json_;
  }
  // True when some line's message holds the text.
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_.find(text) != std::string::npos;
  }

  // "" or the first fault of the log, as the header says.
  std::string OneRecordPerLine(const std::string& forged) {
    std::lock_guard<std::mutex> lock(mu_);
    std::istringstream text(text_);
    for (std::string line; std::getline(text, line);) {
      if (!forged.empty() && line.compare(0, forged.size(), forged) == 0) {
        return "text log line starts with the forged text: " + line;
      }
    }
    if (const int u = RawControlByte(text_); u >= 0) {
      return "control byte " + std::to_string(u) + " in the text log:\n" + text_;
    }
    std::istringstream json(json_);
    for (std::string line; std::getline(json, line);) {
      rapidjson::Document doc;
      doc.Parse<rapidjson::kParseValidateEncodingFlag>(line.c_str(), line.size());
      if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("message")) {
        return "JSON log line is not one JSON object: " + line;
      }
    }
    return std::string();
  }

 private:
  std::mutex mu_;
  std::string text_, json_, messages_;
};

}  // namespace testing_kit
