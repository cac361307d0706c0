// db2::Db2AgentParser: turns the text output of Db2's tools (db2ls,
// db2ilist, "list db directory") and the instance's db2nodes.cfg into lists
// and maps. Every operation is static and keeps no state. The parsers append
// to the caller's containers and never clear them: what was appended before
// a failure stays.
//
// Failures are generic statuses with the texts the Db2 handler reports:
// "Unexpected input at index: <i>" where a line of the expected layout is
// missing, "Unexpected input: <line>" and "Invalid input: <line>" for lines
// that do not split as expected. The instance owner's installation writes
// what is parsed: a failure text (and its ERROR line) shows the control
// bytes of the line or path it quotes as '?' and is cut at 4 KiB. An entry count that is not a number fails
// with "Unexpected input: <line>" (it is not thrown).
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/status.h"

namespace db2 {

using DatabaseMap = std::unordered_map<std::string, std::string>;

// The most installation paths one host's db2ls may list: a host has a few.
constexpr size_t kMaxInstallPaths = 64;
// The most lines of a tool's output the line-by-line parsers read (blank
// ones included); each holds only its current line.
constexpr size_t kMaxOutputLines = 65536;
// A line of a tool's output (or of db2nodes.cfg) longer than this is passed
// over, never parsed or kept: the lines skipped get one WARNING, "Skipped
// <n> lines of the output of <tool> longer than 4096 bytes, the first:
// '<line, cut>'".
constexpr size_t kMaxOutputLineBytes = 4096;

class Db2AgentParser {
 public:
  // Splits text at each separator as successive reads of a line ended by it
  // (a trailing separator gives no empty last token; "" gives no token).
  // trim removes the space class from both ends; skip_empty drops tokens
  // that are then empty.
  static std::vector<std::string> getTokens(const std::string& text, char separator, bool trim,
                                            bool skip_empty);

  // The non-empty, trimmed lines of db2ilist's output (of its first
  // kMaxOutputLines lines).
  static std::vector<std::string> GetInstalledInstances(const std::string& db2ilist_output);
  // True when one line of the output (of its first kMaxOutputLines lines)
  // equals instance, ignoring case.
  static bool CheckIfInstancePresent(const std::string& db2ilist_output,
                                     const std::string& instance);

  // Header "Install Path…", a "----" line, then one installation per line
  // (its first word, which must exist on this host). A path listed again is
  // passed over; a path past kMaxInstallPaths distinct ones fails with
  // "db2ls listed more than 64 Db2 installation paths" (*too_many, when
  // given, then true).
  static utils::Status ParseDb2ls(const std::string& output, std::vector<std::string>* install_paths,
                                  bool* too_many = nullptr);
  // Lines of exactly three words: partition number, host name, logical port.
  // A line longer than kMaxOutputLineBytes fails it ("Unexpected input:
  // <line, cut>"), and so does a line past the first kMaxOutputLines
  // ("Unexpected input at index: 65536").
  static utils::Status ParseAndGetPartitionHostMap(
      const std::string& content, std::unordered_map<std::string, std::string>* partition_hosts);
  // "System Database Directory", "Number of entries in the directory = N",
  // then N entries "Database <e> entry:" of "key = value" lines separated by
  // blank lines; the keys of Db2Defaults_t are kept. Lines past the first
  // kMaxOutputLines are not read: a listing that needs them fails with
  // "Unexpected input at index: 65536".
  static utils::Status ParseListDbDirectory(const std::string& output,
                                            std::vector<DatabaseMap>* databases);
};

}  // namespace db2
