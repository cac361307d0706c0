// How the Oracle agent reads what a tool printed: the Oracle and Grid tools
// of a home (srvctl, crsctl, asmcmd, which belong to the home's owner) and
// its own ps pipelines (whose lines quote other users' processes). What they
// print costs root a bounded amount, whatever they print.
//
// oracle::ToolLines reads one output one line at a time in place
// (utils::OutputLines): each line trimmed, blank ones passed over, one
// longer than kMaxToolLineBytes never handed out (counted, and logged once
// at WARNING when the reader goes: "Skipped <n> lines of the output of
// <tool> longer than 4096 bytes, the first: '<line>'"). At most
// kMaxToolLinesRead lines are read and a parser keeps at most
// kMaxToolLinesKept of them (Keep); past either, Finish is the GENERIC
// failure "Failed to read the output of <tool>: more than 65536 lines" or
// "...: more than 4096 lines to keep", logged at ERROR. A parser that has
// its answer may stop reading early; Finish is then OK.
//
// oracle::SkipLog counts what a parser passes over for one reason and logs
// it as one line when it goes: the first one's message, and "(and <n> more
// like it)" when there were more. With named > 0 the first `named` are
// logged as they come and the one line at the end covers the rest.
//
// Quoted() is how a log line or a message quotes a value from a tool's
// output: control bytes shown as '?', cut at kMaxQuotedBytes.
#pragma once

#include <glog/logging.h>

#include <cstddef>
#include <functional>
#include <string>

#include "utils/output_lines.h"
#include "utils/status.h"

namespace oracle {

constexpr size_t kMaxToolLineBytes = 4096;
constexpr size_t kMaxToolLinesRead = 65536;
// A cluster lists a few hundred nodes at most, a host a few hundred
// databases.
constexpr size_t kMaxToolLinesKept = 4096;
constexpr size_t kMaxQuotedBytes = 256;
// The processes a probe skips that its log names one by one; one line
// counts the rest.
constexpr size_t kNamedProcesses = 16;

std::string Quoted(const std::string& value);

// Quoted(utils::Join(items, separator)), joining only what it shows: a list
// of kept lines can hold megabytes, its log line kMaxQuotedBytes.
template <typename Items>
std::string QuotedJoin(const Items& items, const std::string& separator) {
  std::string joined;
  bool first = true;
  for (const std::string& item : items) {
    if (joined.size() > kMaxQuotedBytes) break;
    if (!first) joined += separator;
    first = false;
    joined += item;
  }
  return Quoted(joined);
}

class ToolLines {
 public:
  // tool names the program or pipeline in messages.
  ToolLines(const std::string& output, std::string tool);
  ~ToolLines();
  ToolLines(const ToolLines&) = delete;
  ToolLines& operator=(const ToolLines&) = delete;

  // Moves to the next non-blank line; false at the end of the output, at
  // the read cap or once Keep has refused.
  bool Next();
  const std::string& line() const { return lines_.line(); }
  // Counts one more line (or value made of lines) the parser keeps: false,
  // and reading stops, when that would pass kMaxToolLinesKept.
  bool Keep();
  utils::Status Finish() const;

 private:
  utils::OutputLines lines_;
  const std::string tool_;
  bool started_ = false;
  size_t kept_ = 0;
  bool too_many_ = false;
};

class SkipLog {
 public:
  explicit SkipLog(google::LogSeverity severity, size_t named = 0)
      : severity_(severity), named_(named) {}
  ~SkipLog();
  SkipLog(const SkipLog&) = delete;
  SkipLog& operator=(const SkipLog&) = delete;

  // Counts one; message() is asked for only when its text is logged.
  void Add(const std::function<std::string()>& message);
  size_t count() const { return count_; }

 private:
  void Log(const std::string& text) const;

  const google::LogSeverity severity_;
  const size_t named_;
  size_t count_ = 0;
  std::string first_unnamed_;
};

}  // namespace oracle
