#include "utils/process_environment.h"

#include <stdlib.h>

#include <mutex>

extern char** environ;

namespace utils {
namespace {

std::mutex& EnvironmentMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

}  // namespace

int SetProcessEnvironmentVariable(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(EnvironmentMutex());
  return ::setenv(name.c_str(), value.c_str(), 1);
}

std::vector<char*> SnapshotEnvironment() {
  std::lock_guard<std::mutex> lock(EnvironmentMutex());
  std::vector<char*> env;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) env.push_back(*p);
  env.push_back(nullptr);
  return env;
}

}  // namespace utils
