// Test kit: collects the log lines of one severity (and above) while alive.
#pragma once

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

namespace saphana_testing {

class LogLines : public google::LogSink {
 public:
  explicit LogLines(google::LogSeverity least = google::GLOG_INFO) : least_(least) {
    google::AddLogSink(this);
  }
  ~LogLines() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char*, const char*, int, const struct ::tm*,
            const char* message, size_t length) override {
    if (severity < least_) return;
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(severity, std::string(message, length));
  }
  // The lines of exactly that severity.
  std::vector<std::string> Of(google::LogSeverity severity) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.first == severity) out.push_back(line.second);
    }
    return out;
  }
  // True when some line holds the text.
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& line : lines_) {
      if (line.second.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The first line that holds the text, or "".
  std::string Find(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& line : lines_) {
      if (line.second.find(text) != std::string::npos) return line.second;
    }
    return std::string();
  }

 private:
  google::LogSeverity least_;
  std::mutex mu_;
  std::vector<std::pair<google::LogSeverity, std::string>> lines_;
};

}  // namespace saphana_testing
