// backint::requests::WritePipe: the destination of one restored object (a
// pipe or a file that the restore request writes). This header holds its
// state; the writing belongs to the restore request.
#pragma once

#include <string>

namespace backint {
namespace requests {

class WritePipe {
 public:
  explicit WritePipe(const std::string& destination) : destination_(destination) {}

  // Empty after construction.
  const std::string& source() const { return source_; }
  const std::string& destination() const { return destination_; }

 private:
  std::string source_;
  std::string destination_;
};

}  // namespace requests
}  // namespace backint
