// backint::requests::BaseRequest: the one backint request of a run of
// hana_backint_legacy (backup, restore, inquire or delete, by -f).
//
// The run makes the concrete request inside a shared pointer and then calls,
// on one thread and in this order: ParseInput (the whole input text; false
// ends the run without output), GetMvIds (the volumes to snapshot: backup and
// delete only; the base gives the empty set), Run (the database map and the
// first snapshot id or "NULL"; returns the whole output text, one result line
// or block per input entry in input order, each ended by "\n"; the text
// "#ERROR" alone means a backup's metadata could not be updated) and Verify
// (true when the run's effect checks out; the base gives true).
//
// Shared input rules (SplitInputLines): the text is at most kMaxInputBytes
// and every line at most kMaxInputLineBytes, else the input is refused; lines
// are split at "\n" and tokenised (utils::CutInputLine); blank lines and
// "#SOFTWAREID" lines are skipped. A non-blank line that does not start with
// a token, and a line of one of the request's own keywords that holds
// anything outside its tokens or a NUL byte in one, refuse the input (lines
// of other keywords are the request's to skip). Values lose one pair of
// enclosing quotes and keep their backslash escapes; the file system sees
// them with escaped quotes made plain.
//
// Volume-side paths (IsSafeVolumePath): the user id and backup id become one
// directory level each and must hold no "/" and not be "." or ".."; a file
// path placed under them must hold no ".." component. An object whose path
// fails this is answered "#ERROR".
//
// The destructor is protected and not virtual: a request is destroyed through
// the shared pointer that made it, never through a base pointer.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "hana_backint_legacy/utils.h"

namespace backint {
namespace requests {

// Bounds of the input text SAP HANA hands a request.
constexpr size_t kMaxInputBytes = size_t{64} << 20;
constexpr size_t kMaxInputLineBytes = 16384;

class BaseRequest {
 public:
  explicit BaseRequest(const std::string& user_id) : user_id_(user_id) {}
  BaseRequest(const BaseRequest&) = delete;
  BaseRequest& operator=(const BaseRequest&) = delete;

  virtual bool ParseInput(const std::string& input) = 0;
  virtual std::string Run(const DatabaseMap& mv_details, const std::string& snapshot_id) = 0;
  virtual std::set<MVInfo> GetMvIds(const DatabaseMap& mv_details);
  virtual std::string GetText();
  virtual bool Verify();

  const std::string& user_id() const { return user_id_; }

 protected:
  ~BaseRequest() = default;

  std::string user_id_;
};

// The token lists of the input's lines that a request handles: blank lines
// and "#SOFTWAREID" lines dropped. False (and *lines empty) when the text or
// one of its lines is over its bound, or a line is malformed (see the header
// comment; keywords are the request's own); the caller then refuses the
// input.
bool SplitInputLines(const std::string& input, const std::vector<std::string>& keywords,
                     std::vector<std::vector<std::string>>* lines);

// True when user_id and backup_id are one plain directory level each and
// file_path holds no ".." component (see the header comment).
bool IsSafeVolumePath(const std::string& user_id, const std::string& backup_id,
                      const std::string& file_path);

}  // namespace requests
}  // namespace backint
