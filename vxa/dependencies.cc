#include "vxa/dependencies.h"

namespace vxa {

Dependencies* Dependencies::Get() {
  static Dependencies* const deps = [] {
    auto* d = new Dependencies;
    d->fs = utils::filesystem::FileSystemInterface::GetDefault();
    return d;
  }();
  return deps;
}

}  // namespace vxa
