// Host utilities of hana_backint_legacy's backint run (log source "utils").
//
//  - CheckFileAccess: -2 when the path does not exist (its stat fails with
//    ENOENT or ENOTDIR); -1 when the stat fails otherwise (EIO, ESTALE,
//    ETIMEDOUT...: the file may well be there), logged with the errno; 0
//    when access(mode) succeeds, at once or within kAccessRetries more tries
//    one second apart; -4 after the last refusal.
//  - WriteOutput: writes the kSoftwareIdLine, "\n" and the text to path
//    (created 0640 or emptied) or, for an empty path, to standard output.
//    0, or the negated errno (-EIO without one) when the open, a write or the
//    close fails, so the run can fail instead of losing its answer.
//  - ReadTextFile: the whole text file into *text; 0 or a negated errno;
//    *text untouched on failure.
//  - FindMountEntry: reads the mount table (default "/proc/mounts"); 0 when
//    export is mounted at mount_path as "nfs", 5 when anything else is
//    mounted there, -1 when nothing is, or the read's negative result.
//  - MountPath: -1 when mount_path is missing or no directory; otherwise runs
//    kMountCommand with the path as one shell-quoted word under a 60-second
//    time-out; 0 or the command's exit code.
//  - GetFreeSpaceFraction: free blocks / all blocks; 0 on failure or zero
//    blocks.
//  - FindDbForFile / GetDbConfigForFile: the database whose "/<name>/"
//    occurs earliest in the path (first in map order on a tie), and its data
//    ("COMPLETE") or log ("LOG") volume; "#ERROR" / ErrorVolume() otherwise.
//  - TokenizeQuotes: blank-separated tokens, a token being a double-quoted
//    string (backslash-escaped quotes inside) or a run without blanks and
//    quotes; quotes stay on the token; characters outside tokens are
//    skipped. CutInputLine gives the same tokens and tells whether the line
//    is well formed: clean when every non-blank character belongs to a token
//    and no token holds a NUL byte (a line the matcher gives up on is not
//    clean), leading when the first token starts at the line's first
//    non-blank character. The requests take no value from a line that is
//    not clean, so no part of a malformed line is taken for a path.
//  - UnquoteToken: drops one enclosing pair of double quotes (a string of at
//    least two characters); single quotes are kept. UnescapeQuotes turns
//    every \" into ".
//  - IsPlainLevel: true when name can be one directory level under another:
//    no "/" and not "." or ".." (the empty name passes).
//  - MakeReplicationOutput: one "#SAVED" line per "#PIPE"/"#FILE" line, or
//    exactly "#ERROR" for such a line without a path or not clean, and for a
//    non-blank line that does not start with a token.
//    A backup id that holds a byte below 0x20 answers "#ERROR \"<path>\""
//    for each such line.
//  - FitsOutputLine: false, after one ERROR log line naming what and the
//    value (control bytes shown as '?'), when value holds a byte below 0x20:
//    such a value never goes into an output line, where a line feed would
//    start a line of its own; the builders then answer the request "#ERROR"
//    from its input line's own values.
//  - SplitString, RemoveWhitespace: see below.
//  - GetRandomNumber(n): 0 to n - 1 (0 for n <= 0), reseeded from the clock
//    in seconds at every call; NextBackoff doubles with jitter up to maximum.
// No function keeps state of its own; the C library's generator is shared
// under one mutex.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hana_backint_legacy/backint_keywords.h"

namespace backint {

struct MVInfo {
  std::string mv_id;
  std::string mount_path;
  int32_t aux_number = 0;  // copied along, never read here
  int32_t num_channels = 1;
  int32_t mv_type = 0;     // 0 data volume, 1 log volume

  bool operator<(const MVInfo& other) const { return mv_id < other.mv_id; }
};

struct MVDetails {
  MVInfo log_mv;
  MVInfo data_mv;
  bool live_mount = false;
};

using DatabaseMap = std::unordered_map<std::string, MVDetails>;

// The volume answered when no volume fits: id and mount path "#ERROR".
MVInfo ErrorVolume();


}  // namespace backint

namespace utils {

constexpr int kAccessRetries = 60;
constexpr char kDefaultMountTable[] = "/proc/mounts";
constexpr char kMountCommand[] = "/bin/mount";
constexpr uint64_t kMountTimeoutSeconds = 60;

// "#SOFTWAREID \"backint 1.06\" \"Velmor Version 6.0~1812202000\""
std::string SoftwareIdLine();
bool FitsOutputLine(const std::string& value, const std::string& what);

// With st, also hands out the status of its stat (*st, once the path
// exists).
int CheckFileAccess(const std::string& path, int32_t mode, struct stat* st = nullptr);
int WriteOutput(const std::string& text, const std::string& path);
int ReadTextFile(const std::string& path, std::string* text);
int FindMountEntry(const std::string& export_name, const std::string& mount_path,
                   const std::string& mount_table = kDefaultMountTable);
int MountPath(const std::string& mount_path);
double GetFreeSpaceFraction(const std::string& path);
std::string FindDbForFile(const std::string& path, const backint::DatabaseMap& databases);
backint::MVInfo GetDbConfigForFile(const std::string& path, const std::string& level,
                                   const backint::DatabaseMap& databases);
bool IsSendLogEnabled(bool send_for_data, bool send_for_log, const std::string& level);
std::vector<std::string> TokenizeQuotes(const std::string& line);
struct InputLine {
  std::vector<std::string> tokens;
  bool clean = true;
  bool leading = false;
};
InputLine CutInputLine(const std::string& line);
std::string UnquoteToken(const std::string& token);
std::string UnescapeQuotes(const std::string& text);
bool IsPlainLevel(const std::string& name);
std::string MakeReplicationOutput(const std::string& input, const std::string& backup_id);
bool CreateFileIfParentExists(const std::string& path);
int32_t GetRandomNumber(int32_t n);
int32_t GetRandomNumberInRange(int32_t low, int32_t high);
int32_t NextBackoff(const int32_t& current, const int32_t& maximum);

// The program's names for two string helpers of utils/stringutils.h:
// SplitString is Split (empty pieces kept, no piece for an empty text);
// RemoveWhitespace is StripWhitespace (every white-space byte removed).
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters);
void RemoveWhitespace(std::string* text);

namespace internal {
// CheckFileAccess with its one-second pause replaced (tests).
int CheckFileAccessWith(const std::string& path, int32_t mode,
                        const std::function<void()>& sleep_one_second,
                        struct stat* st = nullptr);
}  // namespace internal

}  // namespace utils
