// Test kit of the backint request tests: a temporary directory standing in
// for the mounted managed volumes of one database "HXE" (data volume
// "mv-data" at <dir>/data with its channel directories, log volume "mv-log"
// at <dir>/log), FIFOs fed or drained on a thread as SAP HANA would, and
// byte patterns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "hana_backint_legacy/utils.h"
#include "testing/temp_dir.h"

namespace legacy_test {

class TestVolumes {
 public:
  TestVolumes(int32_t data_channels, int32_t log_channels);

  const std::string& root() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }
  const backint::DatabaseMap& databases() const { return databases_; }
  backint::DatabaseMap& databases() { return databases_; }
  const backint::MVInfo& data() const { return databases_.at("HXE").data_mv; }
  const backint::MVInfo& log() const { return databases_.at("HXE").log_mv; }
  // Where a backup file of the data volume lies.
  std::string DataBackupFile(int32_t channel, const std::string& user, const std::string& id,
                             const std::string& file) const;

 private:
  testing_kit::TempDir dir_;
  backint::DatabaseMap databases_;
};

// A FIFO at path whose other end is served on a thread: a writer writes the
// data and closes; a reader reads until end of file (or, with a limit, closes
// after that many bytes).
class FifoPeer {
 public:
  static std::unique_ptr<FifoPeer> Writer(const std::string& path, const std::string& data);
  static std::unique_ptr<FifoPeer> Reader(const std::string& path, int64_t limit = -1);
  ~FifoPeer();
  // Waits for the thread; a reader's bytes.
  const std::string& Finish();

 private:
  FifoPeer() = default;
  std::thread thread_;
  std::string received_;
  bool joined_ = false;
};

std::string Pattern(size_t size, int seed);
bool MakeFifo(const std::string& path);
bool WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);

}  // namespace legacy_test
