// saphana::FileCopyUtilImpl: the file-copy utility over a file-system
// interface. One exists per host_agent process; the SAP HANA agent uses it to
// put SAP's crypto library into the host's library directory.
//
// CopyFile reads the source through its descriptor and never writes into
// the destination in place: the copy is written to a temporary file in the
// destination's directory, synced and renamed over it, so a process that
// has the old library mapped keeps reading the old file and a reader never
// sees a part. The new file gets the source's permission bits without write
// for others and without set-id bits. The number of bytes read must match
// the source's size, or nothing replaces the destination.
//
// CopyFileIfDifferent compares the source's descriptor with the
// destination (opened by path, read-only): equal only when the destination
// is a regular file of the same size and the same bytes; a destination that
// cannot be opened or read differs.
//
// CopyFileIdempotently runs under the object's one mutex (so at most one
// idempotent copy or comparison runs at a time) and records each pair whose
// copy or equality check succeeded; a recorded pair is never looked at again.
// CopyFileIfDifferent and CopyFile take no lock.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "utils/filesystem_interface.h"
#include "vxa/saphana/file_copy_util.h"

namespace saphana {

class FileCopyUtilImpl : public FileCopyUtil {
 public:
  explicit FileCopyUtilImpl(std::shared_ptr<utils::filesystem::FileSystemInterface> fs)
      : fs_(std::move(fs)) {}
  ~FileCopyUtilImpl() override = default;
  FileCopyUtilImpl(const FileCopyUtilImpl&) = delete;
  FileCopyUtilImpl& operator=(const FileCopyUtilImpl&) = delete;

  utils::Status CopyFileIdempotently(const CopySource& source,
                                     const std::string& destination) override;
  utils::Status CopyFileIfDifferent(const CopySource& source,
                                    const std::string& destination) override;
  utils::Status CopyFile(const CopySource& source, const std::string& destination) override;

 private:
  // Copies through the one file writer; *bytes_copied gets the count.
  utils::Status ReplaceWithCopy(const CopySource& source, const std::string& destination,
                                int64_t* bytes_copied);
  // True when destination holds exactly the source's bytes.
  bool SameContents(const CopySource& source, const std::string& destination);

  std::set<std::pair<std::string, std::string>> copied_;
  std::mutex mutex_;
  std::shared_ptr<utils::filesystem::FileSystemInterface> fs_;
};

}  // namespace saphana
