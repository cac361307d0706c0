// The backint input and output files of hana_backint: validation, the
// bounded input reader, the line filter and tokenizer, token quoting, answer
// records, the output writer and the backup type of a SAP HANA file name.
//
// Input: text cut into lines at "\n"; each line into tokens. A token is bare
// (no blank, no double quote) or quoted (double quotes around it, blanks
// allowed, an inner quote written \"); it must start at the line's start or
// after white space and end before white space or the line's end.
// TokenizeQuotes skips anything else (host_agent reads answer lines the same
// way); TokenizeRequestLine, which the requests use, refuses a line in which
// any non-blank character belongs to no token, or a token holds a NUL byte,
// so that no part of a malformed line is taken for a path. A line's keyword
// is its first token when that token starts at the line's first non-blank
// character. Blank lines and lines whose keyword is exactly "#SOFTWAREID" or
// "#TOOLOPTION" carry no request; every other line goes to the request,
// which fails on it when it is malformed. The input is bounded:
// kMaxInputBytes in all and kMaxInputLineBytes per line; more fails the read
// with a status. An input file is read to its end, whatever size stat
// reports (a pipe, a character device or a /proc file reports none); for a
// pipe this waits, as standard input does, until its writer closes it.
//
// Output: the header line "#SOFTWAREID" "backint 1.06" "<agent version>"
// then the request's text. Answer records quote backup ids and paths;
// OutputRecord leaves out an empty backup id, so a keyword may be followed
// by one token (the path) or by none. No output line holds a byte below
// 0x20: a request whose answer would carry one in a value taken from the
// server answers "#ERROR" from its input line's own values instead
// (FitForOutput logs the value), and an agent version that holds one leaves
// the header's version empty. A failure to open, write or close the output
// file is returned as a status (the program then exits 255).
//
// All functions log through the backint log and keep no state.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "kvsnapshot_types.h"
#include "utils/status.h"

namespace saphana {
namespace backint {

constexpr char kBackintVersion[] = "backint 1.06";
constexpr size_t kMaxInputBytes = 64 * 1024 * 1024;
constexpr size_t kMaxInputLineBytes = 64 * 1024;

// 0 when path exists and access(path, mode) allows it; -2 when it does not
// exist; -1 when access refuses. *st (when not null) gets the path's status
// once it exists.
int ValidateFile(const std::string& path, int mode, struct stat* st = nullptr);
// OK for an empty path (standard output) or a writable existing file.
utils::Status ValidateOutputFile(const std::string& path);
// Reads the whole input (standard input when path is empty) into *text.
utils::Status ValidateInputFile(const std::string& path, std::string* text);
// The lines of text that carry a request, unchanged, in input order.
std::vector<std::string> FilterInputString(const std::string& text);
// The tokens of one line as written (quoted ones keep quotes and escapes);
// characters outside tokens are skipped.
std::vector<std::string> TokenizeQuotes(const std::string& line);
// The tokens of one request line, as TokenizeQuotes gives them. False when a
// non-blank character of the line belongs to no token, when a token holds a
// NUL byte, or when the line cannot be cut; *tokens then holds no token.
bool TokenizeRequestLine(const std::string& line, std::vector<std::string>* tokens);
// The value of a token: one pair of enclosing quotes removed, \" read as ".
std::string UnquoteToken(const std::string& token);
// False, after one ERROR log line that names what (the value shown through
// ShowControlBytes), when value holds a byte below 0x20 and so cannot go
// into an output line; true otherwise.
bool FitForOutput(const std::string& value, const std::string& what);
// value with each " written \" and enclosed in double quotes.
std::string QuoteToken(const std::string& value);
// keyword, then the quoted backup id when it is not empty, then the quoted
// path when it is not empty, then the further bare tokens, blank-separated,
// ended by "\n": OutputRecord("#SAVED", id, path, {"42"}).
std::string OutputRecord(const std::string& keyword, const std::string& backup_id,
                         const std::string& path, const std::vector<std::string>& extra = {});
// The header line of the output (ended by "\n").
std::string OutputHeader();
// Writes header and output to path (truncating it; a removed file is created
// again, mode 0600) or to standard output for an empty path.
utils::Status WriteToOutputFile(const std::string& output, const std::string& path);
// The backup type named by the file name (see the .cc for the table).
utils::Status GetBackupTypeFromFile(const std::string& name, kvsnapshot::BackupType::type* type);

}  // namespace backint
}  // namespace saphana
