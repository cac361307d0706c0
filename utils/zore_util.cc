// The job-context step of file opens on the distributed file system.
#include "utils/zore_util.h"

#include <errno.h>
#include <fcntl.h>

#include <memory>

#include "utils/log.h"
#include "utils/scoped_profile_context.h"
#include "utils/status.h"
#include "utils/stringutils.h"
#include "utils/zore_extended.h"

namespace utils {

const char kZoreMountPrefix[] = "/sd";

void SetJobContextOnOpenPath(const std::string& path) {
  if (!HasPrefix(path, kZoreMountPrefix)) return;
  common::RequestContext context;
  if (!GetRequestContext(&context)) {
    CLOG(WARNING) << "SetJobContext failed: " << path << ", empty profile context";
    return;
  }
  if (!context.__isset.job_context) {
    CLOG(WARNING) << "SetJobContext failed: " << path << ", empty JobContext";
    return;
  }
  zore::ZoreExtended zore;
  Status s = zore.SetJobContext(path, context.job_context);
  if (!s.ok()) {
    CLOG(WARNING) << "Failed to set JobContext on path: " << path
                  << ", job context: " << context.job_context << ", Error: " << s.ToString();
  }
}

int OpenPathWithContext(const std::string& path, int flags, unsigned mode) {
  const int fd = ::open64(path.c_str(), flags | O_NOCTTY, static_cast<mode_t>(mode));
  if (fd < 0) return -errno;
  SetJobContextOnOpenPath(path);
  return fd;
}

int OpenPathWithContext(const std::string& path, int flags) {
  const int fd = ::open64(path.c_str(), flags | O_NOCTTY);
  if (fd < 0) return -errno;
  SetJobContextOnOpenPath(path);
  return fd;
}

}  // namespace utils
