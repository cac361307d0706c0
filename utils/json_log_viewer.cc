#include "utils/json_log_viewer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>

#include "base/logging.h"
#include "utils/json_util.h"

namespace utils {

namespace {

std::string ValueOf(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// A whole decimal number, nothing else.
bool ParseWholeNumber(const std::string& text, long long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  *out = v;
  return true;
}

// The text line of a JSON record, or false when the line is not one.
bool RecordText(const std::string& line, std::string* out) {
  std::map<std::string, std::string> fields;
  if (TryParseJSONStringDict(line, &fields) != 0) return false;

  const std::string instant_text = ValueOf(fields, "instant");
  if (instant_text.empty()) return false;
  std::map<std::string, std::string> instant;
  if (TryParseJSONStringDict(instant_text, &instant) != 0) return false;

  long long epoch_second = 0;
  long long nano_of_second = 0;
  if (!ParseWholeNumber(ValueOf(instant, "epochSecond"), &epoch_second)) return false;
  const std::string nano_text = ValueOf(instant, "nanoOfSecond");
  if (!nano_text.empty() && !ParseWholeNumber(nano_text, &nano_of_second)) return false;

  time_t seconds = static_cast<time_t>(epoch_second);
  struct tm tm_buf;
  if (gmtime_r(&seconds, &tm_buf) == nullptr) return false;
  char date[64];
  size_t n = strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S.", &tm_buf);
  if (n == 0) return false;
  char millis[32];
  snprintf(millis, sizeof(millis), "%03lld", nano_of_second / 1000000);

  std::string logger = ValueOf(fields, "loggerName");
  size_t slash = logger.rfind('/');
  if (slash != std::string::npos) logger = logger.substr(slash + 1);

  std::string text(date, n);
  text += millis;
  text += '\t';
  text += ValueOf(fields, "level");
  text += '\t';
  text += ValueOf(fields, "threadId");
  text += '\t';
  text += logger;
  text += '\t';
  text += ValueOf(fields, "message");
  *out = std::move(text);
  return true;
}

}  // namespace

std::string ViewJSONLogLine(const std::string& line) {
  std::string text;
  if (RecordText(line, &text)) return base::FormatTextLogMessage(text);
  // Not a record: shown as a continuation line, so only records start lines.
  return base::kTextLogIndent + base::FormatTextLogMessage(line);
}

void ViewJSONLogs(std::istream& in, std::ostream& out) {
  std::string line;
  while (std::getline(in, line)) {
    out << ViewJSONLogLine(line) << '\n';
  }
  out.flush();
}

void ViewJSONLogs() { ViewJSONLogs(std::cin, std::cout); }

}  // namespace utils
