// The JSON log viewer: turns the JSON log lines that programs write to
// standard error back into plain tab-separated text lines.
//
// Each input line that is a JSON object with an "instant" member becomes
//   <UTC time %Y-%m-%dT%H:%M:%S.mmm> \t level \t threadId \t
//   <loggerName after its last "/"> \t message
// with the JSON escapes of the values turned back and the text log's rule
// (base::FormatTextLogMessage) applied: a message of several lines (one
// record, its line breaks written \n) is printed on several lines again,
// each continuation line indented, and other control bytes and the Unicode
// line ends (U+0085, U+2028, U+2029) show as '?'; a byte the sink could not
// write as UTF-8 reads \xNN. Any other line (not
// JSON, no usable "instant") is printed under the same rule, indented as a
// continuation line, so that only a record starts a line of the output.
// Nothing is reported to the caller, and nothing is logged for a line that
// is not a record.
#pragma once

#include <istream>
#include <ostream>
#include <string>

namespace utils {

// Reads standard input to its end, writing one line to standard output for
// each line read.
void ViewJSONLogs();

// The same over the given streams.
void ViewJSONLogs(std::istream& in, std::ostream& out);

// The text line for one input line (without its newline).
std::string ViewJSONLogLine(const std::string& line);

}  // namespace utils
