#include "utils/output_lines.h"

#include <cstring>

#include "utils/stringutils.h"

namespace utils {
namespace {

bool IsSpace(char c) { return c != '\0' && std::strchr(" \t\n\v\f\r", c) != nullptr; }

}  // namespace

OutputLines::OutputLines(const std::string& text, OutputLineBounds bounds)
    : text_(text), bounds_(bounds) {
  Advance();
}

void OutputLines::Advance() {
  have_ = false;
  while (at_ < text_.size()) {
    if (read_ == bounds_.max_lines) {
      capped_ = true;
      return;
    }
    size_t end = text_.find('\n', at_);
    if (end == std::string::npos) end = text_.size();
    size_t first = at_;
    size_t last = end;
    while (first < last && IsSpace(text_[first])) ++first;
    while (last > first && IsSpace(text_[last - 1])) --last;
    at_ = end + 1;
    ++read_;
    if (bounds_.max_line_bytes > 0 && last - first > bounds_.max_line_bytes) {
      if (skipped_++ == 0) first_skipped_ = std::string_view(text_).substr(first, last - first);
      continue;
    }
    line_.assign(text_, first, last - first);
    have_ = true;
    return;
  }
}

void OutputLines::SkipBlank() {
  while (have_ && line_.empty()) Advance();
}

std::string OutputLines::SkippedLinesText(const std::string& tool, size_t quoted_bytes) const {
  if (skipped_ == 0) return "";
  return "Skipped " + std::to_string(skipped_) + " lines of the output of " + tool +
         " longer than " + std::to_string(bounds_.max_line_bytes) + " bytes, the first: '" +
         ShowControlBytes(std::string(first_skipped_.substr(0, quoted_bytes + 1)), quoted_bytes) +
         "'";
}

}  // namespace utils
