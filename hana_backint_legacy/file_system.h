// utils::filesystem::FileSystemInterface: the program's file-system seam, eight
// operations with the results of the file helpers of file_util.h, which
// FileSystemImpl calls one for one (see that header's contract). The program
// calls the helpers directly; NewFileSystem() makes an instance on request.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace utils {
namespace filesystem {

class FileSystemInterface {
 public:
  virtual ~FileSystemInterface() = default;
  virtual int CreateDirectory(const std::string& path) = 0;
  virtual int CreateFile(const std::string& path, uint32_t mode) = 0;
  virtual int DeleteFile(const std::string& path) = 0;
  virtual int DeleteFileIfExists(const std::string& path) = 0;
  virtual int Stat(const std::string& path, struct stat* buf) = 0;
  virtual int64_t GetFileSize(const std::string& path) = 0;
  virtual int StatVFs(const std::string& path, struct statvfs* buf) = 0;
  virtual int ListDir(const std::string& path, std::vector<std::string>* names) = 0;
};

class FileSystemImpl : public FileSystemInterface {
 public:
  ~FileSystemImpl() override {}
  int CreateDirectory(const std::string& path) override;
  int CreateFile(const std::string& path, uint32_t mode) override;
  int DeleteFile(const std::string& path) override;
  int DeleteFileIfExists(const std::string& path) override;
  int Stat(const std::string& path, struct stat* buf) override;
  int64_t GetFileSize(const std::string& path) override;
  int StatVFs(const std::string& path, struct statvfs* buf) override;
  int ListDir(const std::string& path, std::vector<std::string>* names) override;
};

std::shared_ptr<FileSystemInterface> NewFileSystem();

}  // namespace filesystem
}  // namespace utils
