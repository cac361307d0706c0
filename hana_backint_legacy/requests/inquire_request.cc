/*
 * Answers inquiries about which backups hold a file, working from the catalogues on the volumes.
 * ParseInput turns each accepted line into a (file name, backup id) pair in queries_ and must come
 * before Run, which walks those pairs in order. For each pair Run asks QueryMetadata volume by
 * volume, gathers the FileData entries, and lets FormatResults turn them into a block of lines,
 * the entry's status picking the keyword. A flag local to the query is shared by its QueryMetadata
 * calls and decides whether a miss may be reported as not found.
 */
#include "hana_backint_legacy/requests/inquire_request.h"

#include <algorithm>

#include "hana_backint_legacy/backint_keywords.h"
#include "hana_backint_legacy/metadata_handler.h"
#include "hana_backint_legacy/requests/request_util.h"
#include "hana_backint_legacy/time_util.h"

namespace backint {
namespace requests {

namespace {

constexpr char kSource[] = "inquire";
// A macro and not a function, so that __LINE__ inside REQUEST_LOG gives the line of the log
// statement itself.
#define LOG_INQUIRE(level) REQUEST_LOG(level, kSource)

// Status -1 selects the "#ERROR" keyword in FormatResults, and the empty backup id keeps an id out
// of the line.
FileData ErrorEntry(const std::string& file_name) { return FileData(file_name, "", -1, false, -1); }

}  // namespace

InquireRequest::InquireRequest(const std::string& user_id) : BaseRequest(user_id) {}

bool InquireRequest::ParseInput(const std::string& input) {
  std::vector<std::vector<std::string>> lines;
  if (!SplitInputLines(input, {kNullKeyword, kEbidKeyword}, &lines)) {
    LOG_INQUIRE(INFO) << "Invalid input file.";
    return false;
  }
  for (const auto& tokens : lines) {
    if (tokens[0] == kNullKeyword) {
      if (tokens.size() == 1) {
        // An empty file name marks the list-all query and an empty id a query by file alone; Run
        // and QueryMetadata tell the kinds apart by these empty strings.
        queries_.emplace_back("", "");
      } else if (tokens.size() == 2) {
        queries_.emplace_back(utils::UnquoteToken(tokens[1]), "");
      } else {
        LOG_INQUIRE(INFO) << "Invalid input file.";
        return false;
      }
    } else if (tokens[0] == kEbidKeyword) {
      if (tokens.size() != 3) {
        LOG_INQUIRE(INFO) << "Invalid input file.";
        return false;
      }
      // The input has the id before the file, the pair has the file first: id b1 and file /f are
      // stored as (/f, b1).
      queries_.emplace_back(utils::UnquoteToken(tokens[2]), utils::UnquoteToken(tokens[1]));
    } else {
      LOG_INQUIRE(INFO) << "Invalid input type:" << tokens[0];
    }
  }
  // An input without queries is still accepted; Run then returns an empty string.
  if (queries_.empty()) LOG_INQUIRE(INFO) << "no valid queries";
  return true;
}

std::string InquireRequest::Run(const DatabaseMap& mv_details, const std::string&) {
  std::string output;
  for (const auto& query : queries_) {
    const std::string& file_name = query.first;
    const bool has_id = !query.second.empty();
    std::vector<FileData> results;
    // A catalogue this query consulted but could not read: the query cannot
    // say "not found" and ends with an "#ERROR" line.
    bool unreadable = false;
    if (!file_name.empty()) {
      const MVInfo log = utils::GetDbConfigForFile(file_name, kLevelLog, mv_details);
      if (log.mount_path == kErrorKeyword) {
        if (has_id) {
          LOG_INQUIRE(INFO) << "error in mount path for Log " << file_name;
          results.push_back(ErrorEntry(file_name));
        }
      } else {
        LOG_INQUIRE(INFO) << "search:" << log.mount_path;
        results = QueryMetadata(query, log.mount_path, log.num_channels, &unreadable);
        // An id query gives a single entry of status 0 or -2, or none when no answer was possible,
        // so only a real hit ends the search at the log volume. Otherwise the data volume's result
        // replaces this one and is not added to it.
        if (!(results.size() >= 2 || (results.size() == 1 && results[0].status == 0))) {
          results.clear();
          LOG_INQUIRE(INFO) << "File not in log MV. Searching data MV";
          const MVInfo data = utils::GetDbConfigForFile(file_name, kLevelComplete, mv_details);
          if (data.mount_path == kErrorKeyword) {
            LOG_INQUIRE(INFO) << "error in mount path for Data MV file: " << file_name;
            if (has_id) {
              LOG_INQUIRE(INFO) << "Failed searching " << file_name;
              results.push_back(ErrorEntry(file_name));
            }
          } else {
            LOG_INQUIRE(INFO) << "search:" << data.mount_path;
            // The flag may still be set from the log volume and is not cleared by a good read
            // here, so the check after the search covers both volumes.
            results = QueryMetadata(query, data.mount_path, data.num_channels, &unreadable);
          }
        }
      }
    } else {
      for (const auto& database : mv_details) {
        for (const MVInfo* mv : {&database.second.data_mv, &database.second.log_mv}) {
          std::vector<FileData> found =
              QueryMetadata(query, mv->mount_path, mv->num_channels, &unreadable);
          LOG_INQUIRE(INFO) << found.size() << " files in " << mv->mount_path;
          results.insert(results.end(), found.begin(), found.end());
        }
      }
    }
    if (unreadable) {
      // Example for an id query: the log catalogue is unreadable and the data catalogue gives one
      // entry of status -2, so the block becomes a single "#ERROR" line. Had the data catalogue
      // given status 0, that entry would stand.
      if (has_id) {
        // The backup was found on a readable volume, or its answer is not
        // known.
        if (results.size() != 1 || results[0].status != 0) {
          results.assign(1, ErrorEntry(file_name));
        }
      } else {
        // This also guarantees a non-empty list, which the results.end() - 1 in the sort below
        // relies on.
        results.push_back(ErrorEntry(file_name));
      }
    }
    // An entry of the catalogue that cannot be written keeps the whole
    // answer out: the query is answered "#ERROR" from its own file name.
    for (const FileData& entry : results) {
      if (!utils::FitsOutputLine(entry.backup_id, "The catalogue's backup id") ||
          !utils::FitsOutputLine(entry.file_name, "The catalogue's file name")) {
        // Assigning invalidates the iterators of the surrounding loop, so the loop must be left at
        // once. file_name refers into queries_, not into results, and stays valid.
        results.assign(1, ErrorEntry(file_name));
        unreadable = false;
        break;
      }
    }
    // Entries are sorted newest first; an "#ERROR" line of an unreadable
    // catalogue stays last.
    std::sort(results.begin(), unreadable && !has_id ? results.end() - 1 : results.end(),
              [](const FileData& a, const FileData& b) { return a.time > b.time; });
    // FormatResults puts newlines only between lines, so this one closes the block.
    output += FormatResults(results) + "\n";
  }
  return output;
}

// Sets *unreadable but never resets it, so one flag can serve several volumes; the caller must
// initialise it to false.
std::vector<FileData> InquireRequest::QueryMetadata(
    const std::pair<std::string, std::string>& query, const std::string& mount_path,
    int32_t num_channels, bool* unreadable) {
  const std::string metadata_path = utils::GetChannelPath(mount_path, 0, num_channels);
  if (metadata_path == kErrorKeyword) {
    LOG_INQUIRE(ERROR) << "Invalid metadata mount path";
    return {};
  }
  sap::MetadataHandler handler(metadata_path + "/" + user_id_);
  const CatalogueRead read = ReadMetadata(&handler, kSource);
  if (read == CatalogueRead::kUnreadable) {
    *unreadable = true;
    return {};
  }
  std::vector<FileData> results;
  bool found = false;
  if (!query.second.empty()) {
    LOG_INQUIRE(INFO) << "Metadata query for id";
    found = handler.HasFile(query.first, query.second);
    // Hit or miss, the entry carries the id that was asked for, so a miss can be printed with both
    // id and file.
    results.emplace_back(query.first, query.second, -1, true, found ? 0 : -2);
  } else if (!query.first.empty()) {
    LOG_INQUIRE(INFO) << "Metadata query for file";
    results = handler.GetFileEntries(query.first);
    found = !results.empty();
  } else {
    LOG_INQUIRE(INFO) << "Metadata query all";
    results = handler.GetAllFileEntries();
    found = !results.empty();
  }
  // What the readable part of a broken catalogue does not list may be in
  // its unreadable tail.
  if (read == CatalogueRead::kPartial && !found) {
    LOG_INQUIRE(ERROR) << "Nothing found in the readable part of the metadata of "
                       << handler.directory();
    *unreadable = true;
    return {};
  }
  LOG_INQUIRE(INFO) << "Inquire res size:" << results.size();
  return results;
}

std::string InquireRequest::FormatResults(const std::vector<FileData>& results) const {
  std::string text;
  for (size_t i = 0; i < results.size(); ++i) {
    const FileData& entry = results[i];
    if (i > 0) text += "\n";
    if (entry.status == 0) {
      text += kBackupKeyword;
    } else if (entry.status == -2) {
      text += kNotFoundKeyword;
    } else {
      text += kErrorKeyword;
    }
    // An empty id, or one equal to the not-found keyword, is left out. The file name is printed
    // even when empty, so the error line of a list-all query reads #ERROR "".
    if (!entry.backup_id.empty() && entry.backup_id != kNotFoundKeyword) {
      text += " \"" + entry.backup_id + "\"";
    }
    text += " \"" + entry.file_name + "\"";
  }
  return text;
}

}  // namespace requests
}  // namespace backint
