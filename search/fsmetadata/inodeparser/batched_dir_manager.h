// search::BatchedDirManagerInterface: keeps the open directory streams of
// unfinished batched listings between calls, so that a listing handed out one
// batch at a time resumes where its last batch ended. A stream is keyed by the
// job, the directory and the last child handed out. TakeScopedDir hands out a
// stream positioned just after last_child (an empty last_child: at the start);
// PutScopedDir gives it back after a batch, keyed by the new last child;
// ClearScopedDirsForJob drops every stream of a job. A stream is either kept
// by the manager or in one caller's hands, never both. The inode parser
// takes one; the agent provides the caching implementation
// (vxa::BackupAgentBatchedDirManager).
#pragma once

#include <memory>
#include <string>

#include "common_types.h"
#include "utils/scoped_fd.h"
#include "utils/status.h"

namespace search {

class BatchedDirManagerInterface {
 public:
  virtual ~BatchedDirManagerInterface() = default;
  virtual utils::Status TakeScopedDir(const common::JobContext& job, const std::string& dir,
                                      const std::string& last_child,
                                      std::unique_ptr<utils::filesystem::ScopedDir>* out) = 0;
  virtual void PutScopedDir(std::unique_ptr<utils::filesystem::ScopedDir> handle,
                            const common::JobContext& job, const std::string& dir,
                            const std::string& last_child) = 0;
  virtual void ClearScopedDirsForJob(const common::JobContext& job) = 0;
};

}  // namespace search
