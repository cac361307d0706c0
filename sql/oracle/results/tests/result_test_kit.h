// Test kit of ora_helper's result side: the host-side allocator that creates
// a run's segments for the test's own user, fresh base names, a helper-side
// look at the result object, and a small sql::Rows over fixed rows.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sql/database_interface.h"
#include "vxa/oracle/channel/shared_memory_allocator.h"

namespace oracle {
namespace results_test {

inline std::string CurrentUserName() {
  struct passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

// A fresh base name for one run of a test.
inline std::string BaseName(const std::string& tag) {
  static int counter = 0;
  return "VlmResTest" + tag + "OraMem" + std::to_string(getpid()) + "x" +
         std::to_string(++counter);
}

// The host's side of one run: segments created and their objects
// constructed, as before ora_helper starts.
template <typename T>
std::unique_ptr<SharedMemoryAllocator<T>> HostRun(const std::string& tag,
                                                  int32_t size = kSharedMemorySize128K) {
  auto allocator = std::make_unique<SharedMemoryAllocator<T>>(BaseName(tag), size,
                                                              CurrentUserName());
  if (!allocator->CreateSharedMemoryObject().ok()) return nullptr;
  return allocator;
}

// The result object of a run as the helper sees it, for checks of what the
// writer stored.
template <typename T>
typename SharedResult<T>::Object* HelperView(boost::interprocess::managed_shared_memory& segment,
                                            const std::string& name) {
  return segment.find<typename SharedResult<T>::Object>((name + SharedResult<T>::kSuffix).c_str())
      .first;
}

// Forward cursor over fixed rows of column values.
class FakeRows : public sql::Rows {
 public:
  explicit FakeRows(std::vector<std::vector<sql::ColumnValue>> rows) : rows_(std::move(rows)) {}

  utils::Status GetColumnProperties(std::vector<sql::ColumnProperties>* properties) override {
    if (!rows_.empty()) properties->resize(properties->size() + rows_[0].size());
    return utils::Status::OK();
  }
  utils::Status Next(bool* done) override {
    ++at_;
    *done = at_ >= rows_.size();
    return utils::Status::OK();
  }
  utils::Status ColumnValueAt(unsigned int index,
                              std::unique_ptr<sql::ColumnValue>* value) override {
    if (at_ >= rows_.size() || index >= rows_[at_].size()) {
      return utils::Status::FromGenericExcepshun("no such column");
    }
    *value = std::make_unique<sql::ColumnValue>(rows_[at_][index]);
    return utils::Status::OK();
  }

 private:
  std::vector<std::vector<sql::ColumnValue>> rows_;
  size_t at_ = static_cast<size_t>(-1);
};

}  // namespace results_test
}  // namespace oracle
