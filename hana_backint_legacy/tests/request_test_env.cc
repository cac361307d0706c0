/*
 * Supplies volumes laid out on disk, FIFO partners and file helpers to tests. TestVolumes creates
 * the directories that its details describe, and DataBackupFile follows the same channel rule. A
 * FifoPeer plays the other end of a pipe on its own thread, so the code under test can open and
 * use the FIFO from the test's thread. Pattern gives the bytes to send and later to compare.
 */
#include "hana_backint_legacy/tests/request_test_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "hana_backint_legacy/file_util.h"

namespace legacy_test {

TestVolumes::TestVolumes(int32_t data_channels, int32_t log_channels) {
  backint::MVDetails details;
  details.data_mv.mv_id = "mv-data";
  details.data_mv.mount_path = dir_.File("data");
  details.data_mv.num_channels = data_channels;
  details.data_mv.mv_type = 0;
  details.log_mv.mv_id = "mv-log";
  details.log_mv.mount_path = dir_.File("log");
  details.log_mv.num_channels = log_channels;
  details.log_mv.mv_type = 1;
  for (const backint::MVInfo* mv : {&details.data_mv, &details.log_mv}) {
    utils::filesystem::CreateDirectories(mv->mount_path);
    // A volume with one channel uses its mount path directly; with 2 channels the directories are
    // channel0 and channel1 below it.
    if (mv->num_channels > 1) {
      for (int32_t i = 0; i < mv->num_channels; ++i) {
        utils::filesystem::CreateDirectories(mv->mount_path + "/channel" + std::to_string(i));
      }
    }
  }
  databases_["HXE"] = details;
}

std::string TestVolumes::DataBackupFile(int32_t channel, const std::string& user,
                                        const std::string& id, const std::string& file) const {
  const std::string channel_path =
      data().num_channels == 1 ? data().mount_path
                               : data().mount_path + "/channel" + std::to_string(channel);
  return channel_path + "/" + user + "/" + id + "/" + file;
}

std::unique_ptr<FifoPeer> FifoPeer::Writer(const std::string& path, const std::string& data) {
  std::unique_ptr<FifoPeer> peer(new FifoPeer());
  // The thread gets its own copies of path and data, as it goes on running after Writer returns.
  peer->thread_ = std::thread([path, data] {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    size_t done = 0;
    while (done < data.size()) {
      // write may take only part of the data, so the loop continues from done.
      const ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  });
  return peer;
}

std::unique_ptr<FifoPeer> FifoPeer::Reader(const std::string& path, int64_t limit) {
  std::unique_ptr<FifoPeer> peer(new FifoPeer());
  FifoPeer* self = peer.get();
  // The thread writes received_ through self, which stays valid when the unique_ptr is moved and
  // until the destructor has joined. Others may read received_ only after Finish.
  peer->thread_ = std::thread([self, path, limit] {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[65536];
    for (;;) {
      size_t want = sizeof(buffer);
      // A negative limit reads to the end. With 4096, the first request is cut from 65536 to 4096,
      // and once those bytes are in, left is 0 and the FIFO is closed early.
      if (limit >= 0) {
        const int64_t left = limit - static_cast<int64_t>(self->received_.size());
        if (left <= 0) break;
        if (static_cast<int64_t>(want) > left) want = static_cast<size_t>(left);
      }
      const ssize_t n = read(fd, buffer, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      self->received_.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
  });
  return peer;
}

FifoPeer::~FifoPeer() { Finish(); }

// Blocks until the thread ends, so the other side must have opened and finished with the FIFO.
// Later calls return the same bytes.
const std::string& FifoPeer::Finish() {
  if (!joined_ && thread_.joinable()) thread_.join();
  joined_ = true;
  return received_;
}

std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  // For seeds 1, 2 and 3 the first bytes are 24, 41 and 58, so the same offset differs between
  // them.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + 7) & 0xff);
  return s;
}

bool MakeFifo(const std::string& path) {
  utils::filesystem::CreateDirectories(utils::filesystem::GetDirName(path));
  // Also false when the path already exists, so every FIFO needs a fresh name.
  return mkfifo(path.c_str(), 0600) == 0;
}

bool WriteFile(const std::string& path, const std::string& data) {
  utils::filesystem::CreateDirectories(utils::filesystem::GetDirName(path));
  return testing_kit::WriteWholeFile(path, data);
}

std::string ReadFile(const std::string& path) {
  std::string data;
  // The marker keeps a file that cannot be read apart from an empty one.
  if (!testing_kit::ReadWholeFile(path, &data)) return "<unreadable>";
  return data;
}

}  // namespace legacy_test
