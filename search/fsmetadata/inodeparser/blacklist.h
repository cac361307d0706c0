// Scan blacklist helpers: paths that the metadata scan never enters, nor
// anything below them. SplitBlacklist turns a comma-separated list into
// entries, dropping empty entries (a stray comma must not blacklist every
// path) and stripping a trailing "/" (so "/data/" covers what is below
// /data). IsPathBlacklisted matches an entry and everything under it, never a
// sibling that merely shares its leading characters (/dev vs /device); the
// entry "/" matches "/" only, not the paths below it.
#pragma once

#include <string>
#include <vector>

namespace search {

std::vector<std::string> SplitBlacklist(const std::string& text);
// Drops empty entries and strips a trailing "/" of every entry ("/" itself
// stays "/").
std::vector<std::string> NormalizeBlacklist(const std::vector<std::string>& entries);
bool IsPathBlacklisted(const std::string& path,
                       const std::vector<std::string>& blacklist);

}  // namespace search
