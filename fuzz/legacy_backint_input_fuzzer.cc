// The backint input file of hana_backint_legacy: any bytes, parsed by the
// request the first byte chooses (backup, restore, inquire or delete), which
// then names the volumes it would touch. Nothing is copied or removed: only
// what the run reads before it touches a volume is fed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_files.h"
#include "hana_backint_legacy/backint_log.h"
#include "hana_backint_legacy/requests/backup_request.h"
#include "hana_backint_legacy/requests/delete_request.h"
#include "hana_backint_legacy/requests/inquire_request.h"
#include "hana_backint_legacy/requests/restore_request.h"

namespace {

void StartLog() {
  backint::g_logger.InitInDirectory(fuzz::ProcessDirectory(), "fuzz", "");
  backint::g_logger.SetMaxLogFileSize(1 << 20);
}

backint::DatabaseMap Databases() {
  backint::DatabaseMap map;
  for (const char* name : {"HXE", "SYSTEMDB"}) {
    backint::MVDetails details;
    details.data_mv.mv_id = std::string("data-") + name;
    details.data_mv.mount_path = fuzz::ProcessDirectory() + "/data-" + name;
    details.data_mv.num_channels = 2;
    details.log_mv.mv_id = std::string("log-") + name;
    details.log_mv.mount_path = fuzz::ProcessDirectory() + "/log-" + name;
    details.log_mv.mv_type = 1;
    map[name] = details;
  }
  return map;
}

template <typename Request>
void Parse(const std::shared_ptr<Request>& request, const std::string& input) {
  static const backint::DatabaseMap databases = Databases();
  if (request->ParseInput(input)) request->GetMvIds(databases);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!fuzz::ProcessDirectory().empty()) StartLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int runs = 0;
  if (size == 0 || fuzz::ProcessDirectory().empty()) return 0;
  if (++runs % 256 == 0) StartLog();
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace backint::requests;
  switch (data[0] & 3) {
    case 0:
      Parse(std::make_shared<BackupRequest>("HXE", "1700000000", 3, "COMPLETE", 0, 1 << 20, 4),
            input);
      break;
    case 1:
      Parse(std::make_shared<RestoreRequest>("HXE", 4, 1 << 20), input);
      break;
    case 2:
      Parse(std::make_shared<InquireRequest>("HXE"), input);
      break;
    default:
      Parse(std::make_shared<DeleteRequest>("HXE"), input);
      break;
  }
  return 0;
}
