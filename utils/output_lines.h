// utils::OutputLines: the lines of a program's output, one at a time, read
// in place from the caller's text (which must outlive the reader), so that
// what a less-trusted user's tool printed costs the reader one line, never a
// copy of the whole output.
//
// A line ends at "\n"; a trailing one gives no empty last line and "" gives
// no line. Each line is handed out trimmed of the space class (" \t\n\v\f\r")
// at both ends, copied into a buffer the reader reuses. Blank lines are
// handed out too (SkipBlank passes over them).
//
// Bounds (OutputLineBounds):
// - at most max_lines lines are read, blank and over-long ones included;
//   capped() then says that output was left unread;
// - a line whose trimmed length passes max_line_bytes (0: no bound) is never
//   handed out, so no parser sees it cut: it is counted (skipped()), and the
//   first such stays visible as a view of the text (first_skipped()) for the
//   one log line that quotes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

struct OutputLineBounds {
  size_t max_lines = 65536;
  size_t max_line_bytes = 0;
};

class OutputLines {
 public:
  // Reads the first line at once.
  explicit OutputLines(const std::string& text, OutputLineBounds bounds = OutputLineBounds());
  OutputLines(const OutputLines&) = delete;
  OutputLines& operator=(const OutputLines&) = delete;

  // The current line, while have() is true.
  bool have() const { return have_; }
  const std::string& line() const { return line_; }
  // The current line's index (from 0, over every line read); at the end, the
  // number of lines read.
  size_t index() const { return have_ ? read_ - 1 : read_; }
  // True when reading stopped at max_lines with output left.
  bool capped() const { return capped_; }
  // Lines passed over for their length, and the first of them (trimmed).
  size_t skipped() const { return skipped_; }
  std::string_view first_skipped() const { return first_skipped_; }
  // The one log line for the lines passed over, "" when there were none:
  // "Skipped <n> lines of the output of <tool> longer than <max_line_bytes>
  // bytes, the first: '<line, control bytes as '?', cut at quoted_bytes>'".
  std::string SkippedLinesText(const std::string& tool, size_t quoted_bytes) const;

  // Moves to the next line that may be handed out.
  void Advance();
  // Advances past blank lines.
  void SkipBlank();

 private:
  const std::string& text_;
  const OutputLineBounds bounds_;
  size_t at_ = 0;
  size_t read_ = 0;
  std::string line_;
  bool have_ = false;
  bool capped_ = false;
  size_t skipped_ = 0;
  std::string_view first_skipped_;
};

}  // namespace utils
