/*
 * Cuts the input text shared by the requests into checked token lists, checks the names and paths
 * they place on a volume, and gives neutral defaults for the virtual methods a request need not
 * override. Nothing here keeps state between calls.
 */
#include "hana_backint_legacy/requests/base_request.h"

#include <algorithm>

#include "hana_backint_legacy/backint_keywords.h"

namespace backint {
namespace requests {

std::set<MVInfo> BaseRequest::GetMvIds(const DatabaseMap&) { return {}; }

std::string BaseRequest::GetText() { return ""; }

bool BaseRequest::Verify() { return true; }

bool SplitInputLines(const std::string& input, const std::vector<std::string>& keywords,
                     std::vector<std::vector<std::string>>* lines) {
  lines->clear();
  if (input.size() > kMaxInputBytes) return false;
  for (const std::string& line : utils::SplitString(input, "\n")) {
    if (line.size() > kMaxInputLineBytes) {
      lines->clear();
      return false;
    }
    utils::InputLine cut = utils::CutInputLine(line);
    if (cut.tokens.empty() && cut.clean) continue;  // blank
    // cut.leading is tested first so that tokens[0] is read only for a line that starts with a
    // token.
    const bool own = cut.leading && std::find(keywords.begin(), keywords.end(),
                                              cut.tokens[0]) != keywords.end();
    if (!cut.leading || (own && !cut.clean)) {
      lines->clear();
      return false;
    }
    if (cut.tokens[0] == kSoftwareIdKeyword) continue;
    lines->push_back(std::move(cut.tokens));
  }
  return true;
}

bool IsSafeVolumePath(const std::string& user_id, const std::string& backup_id,
                      const std::string& file_path) {
  if (!utils::IsPlainLevel(user_id) || !utils::IsPlainLevel(backup_id)) return false;
  // Whole components are compared, so "a..b/c" passes while "a/../c" is refused.
  for (const std::string& part : utils::SplitString(file_path, "/")) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace requests
}  // namespace backint
