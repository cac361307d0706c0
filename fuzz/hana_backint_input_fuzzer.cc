// The backint input file of hana_backint as SAP HANA hands it over: any
// bytes, read through the bounded input reader, cut into lines and tokens,
// and parsed by one of the four functions. The request is then carried out
// under a user that is not the system's, which answers every object from
// the parsed lines alone (no node is contacted), so the answer records are
// written as well.
//
// Input: one byte choosing the function (backup, restore, inquire, delete),
// then the file. (A refused line's status takes a stack trace, which is
// slow: one function per input keeps the target fast.)
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_files.h"
#include "fuzz/hana_backint_log.h"
#include "saphana/backint/backint_io.h"
#include "saphana/backint/backup_request.h"
#include "saphana/backint/delete_request.h"
#include "saphana/backint/inquire_request.h"
#include "saphana/backint/multi_process_logger.h"
#include "saphana/backint/restore_request.h"

namespace {

using namespace saphana::backint;

template <class Request, class Config>
void ParseAndAnswer(const std::string& text, Config config) {
  config.sap_system_name = "hxe";
  config.sid = "HXE";
  config.db_id = "DB";
  Request request("intruder", nullptr, config);
  if (!request.ParseInputFile(text).ok()) return;
  if (!request.Execute().ok()) return;
  const std::string output = OutputHeader() + request.GetExecutionOutput();
  // The answer is itself backint text: read it back as SAP HANA would.
  for (const std::string& line : FilterInputString(output)) {
    for (const std::string& token : TokenizeQuotes(line)) UnquoteToken(token);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::UseBackintLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t function = data[0] % 4;
  fuzz::MemoryFile file(data + 1, size - 1);
  std::string text;
  if (!file.ok() || !ValidateInputFile(file.path(), &text).ok()) return 0;
  const std::vector<std::string> lines = FilterInputString(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> tokens = TokenizeQuotes(lines[i]);
    // A line the requests accept is cut into the same tokens.
    std::vector<std::string> strict;
    if (TokenizeRequestLine(lines[i], &strict) && strict != tokens) __builtin_trap();
    for (const std::string& token : tokens) {
      const std::string value = UnquoteToken(token);
      if (UnquoteToken(QuoteToken(value)) != value) __builtin_trap();
    }
    // The path names the backup type; a name that names none fails with a
    // status, whose stack trace is slow to take: the first lines only.
    if (i < 4 && !tokens.empty()) {
      kvsnapshot::BackupType::type type;
      GetBackupTypeFromFile(UnquoteToken(tokens.back()), &type);
    }
  }
  switch (function) {
    case 0:
      ParseAndAnswer<BackupRequest>(text, BackupConfig());
      break;
    case 1: {
      RestoreConfig restore;
      restore.backup_id_delimiter = ":::";
      ParseAndAnswer<RestoreRequest>(text, restore);
      break;
    }
    case 2:
      ParseAndAnswer<InquireRequest>(text, BaseConfig());
      break;
    default:
      ParseAndAnswer<DeleteRequest>(text, BaseConfig());
      break;
  }
  return 0;
}
