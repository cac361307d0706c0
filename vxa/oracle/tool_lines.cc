#include "vxa/oracle/tool_lines.h"

#include <utility>

#include "utils/log.h"
#include "utils/stringutils.h"

namespace oracle {

std::string Quoted(const std::string& value) {
  return utils::ShowControlBytes(value, kMaxQuotedBytes);
}

ToolLines::ToolLines(const std::string& output, std::string tool)
    : lines_(output, utils::OutputLineBounds{kMaxToolLinesRead, kMaxToolLineBytes}),
      tool_(utils::ShowControlBytes(std::move(tool))) {}

ToolLines::~ToolLines() {
  if (lines_.skipped() == 0) return;
  CLOG(WARNING) << lines_.SkippedLinesText(tool_, kMaxQuotedBytes);
}

bool ToolLines::Next() {
  if (too_many_) return false;
  if (started_) lines_.Advance();
  started_ = true;
  lines_.SkipBlank();
  return lines_.have();
}

bool ToolLines::Keep() {
  if (kept_ == kMaxToolLinesKept) {
    too_many_ = true;
    return false;
  }
  ++kept_;
  return true;
}

utils::Status ToolLines::Finish() const {
  std::string why;
  if (too_many_) {
    why = "more than " + std::to_string(kMaxToolLinesKept) + " lines to keep";
  } else if (lines_.capped()) {
    why = "more than " + std::to_string(kMaxToolLinesRead) + " lines";
  } else {
    return utils::Status::OK();
  }
  const std::string message = "Failed to read the output of " + tool_ + ": " + why;
  CLOG(ERROR) << message;
  return utils::Status::FromGenericExcepshun(message);
}

void SkipLog::Add(const std::function<std::string()>& message) {
  ++count_;
  if (count_ <= named_) {
    Log(message());
  } else if (count_ == named_ + 1) {
    first_unnamed_ = message();
  }
}

SkipLog::~SkipLog() {
  if (count_ <= named_) return;
  const size_t more = count_ - named_ - 1;
  Log(more == 0 ? first_unnamed_
                : first_unnamed_ + " (and " + std::to_string(more) + " more like it)");
}

void SkipLog::Log(const std::string& text) const {
  utils::log_internal::WithContext(
      google::LogMessage(__FILE__, __LINE__, severity_).stream(), severity_)
      << text;
}

}  // namespace oracle
