// saphana::FileCopyUtil: copies one file to another path, at most once per
// process and pair, and only when the contents differ.
//
// CopyFileIdempotently calls CopyFileIfDifferent, which calls CopyFile, each
// through the virtual table, so an override of a later operation serves the
// earlier ones too. Every operation returns a utils::Status.
#pragma once

#include <string>

#include "utils/status.h"

namespace saphana {

class FileCopyUtil {
 public:
  virtual ~FileCopyUtil() = default;
  // Copies at most once per (source, destination) pair for the object's life.
  virtual utils::Status CopyFileIdempotently(const std::string& source,
                                             const std::string& destination) = 0;
  // Copies when the two files differ (a missing destination differs).
  virtual utils::Status CopyFileIfDifferent(const std::string& source,
                                            const std::string& destination) = 0;
  // Copies unconditionally.
  virtual utils::Status CopyFile(const std::string& source, const std::string& destination) = 0;
};

}  // namespace saphana
