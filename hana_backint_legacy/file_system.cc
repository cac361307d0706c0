#include "hana_backint_legacy/file_system.h"

#include "hana_backint_legacy/file_util.h"

namespace utils {
namespace filesystem {

int FileSystemImpl::CreateDirectory(const std::string& path) {
  return filesystem::CreateDirectory(path);
}
int FileSystemImpl::CreateFile(const std::string& path, uint32_t mode) {
  return filesystem::CreateFile(path, mode);
}
int FileSystemImpl::DeleteFile(const std::string& path) { return filesystem::DeleteFile(path); }
int FileSystemImpl::DeleteFileIfExists(const std::string& path) {
  return filesystem::DeleteFileIfExists(path);
}
int FileSystemImpl::Stat(const std::string& path, struct stat* buf) {
  return filesystem::Stat(path, buf);
}
int64_t FileSystemImpl::GetFileSize(const std::string& path) {
  return filesystem::GetFileSize(path);
}
int FileSystemImpl::StatVFs(const std::string& path, struct statvfs* buf) {
  return filesystem::StatVFs(path, buf);
}
int FileSystemImpl::ListDir(const std::string& path, std::vector<std::string>* names) {
  return filesystem::ListDir(path, names);
}

std::shared_ptr<FileSystemInterface> NewFileSystem() { return std::make_shared<FileSystemImpl>(); }

}  // namespace filesystem
}  // namespace utils
