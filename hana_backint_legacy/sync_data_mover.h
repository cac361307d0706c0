// sap::SyncDataMover: copies one backup object between a source and a
// destination path in chunks of a fixed size. This header holds its state;
// the copy itself belongs to the data mover.
#pragma once

#include <cstdint>
#include <string>

namespace sap {

class SyncDataMover {
 public:
  SyncDataMover(const std::string& source, const std::string& destination, int32_t chunk_size)
      : source_(source), destination_(destination), chunk_size_(chunk_size) {}

  const std::string& source() const { return source_; }
  const std::string& destination() const { return destination_; }
  int32_t chunk_size() const { return chunk_size_; }

 private:
  std::string source_;
  std::string destination_;
  int32_t chunk_size_;
};

}  // namespace sap
