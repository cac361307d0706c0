// What the upload tests of boot_agent share: the paths beside host_agent,
// programs of given sizes, one handleWrite, an upload in writes that send
// one of the forms of end mark, a second-protocol deploy, a first-protocol
// whole write, the refusals' texts, a program directory with few inodes,
// and the fixture, which cuts or loses an upload.
// Header-only: only the upload tests include it.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vxa/tests/boot_agent_test_util.h"

namespace boot_test {

inline const std::string kAgent = std::string(kBinDir) + "/host_agent";
inline const std::string kPartial = std::string(kBinDir) + "/.host_agent.partial";
inline const std::string kStaged = std::string(kBinDir) + "/.host_agent.upload";
inline const std::string kLost = std::string(kBinDir) + "/.host_agent.lost";
inline const std::string kTaken = std::string(kBinDir) + "/.host_agent.taken";
inline const std::string kFlags = std::string(kConfDir) + "/agent_flags.conf";
inline const std::string kVersion = std::string(kConfDir) + "/agent_version";

// n bytes that differ from seed to seed.
inline std::string Program(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// One handleWrite of data at offset; its status.
inline common::Status WriteAt(BootClient& c, const std::string& path, int64_t offset,
                              const std::string& data, bool last, int64_t whole_length = 0,
                              bool create_new = false) {
  vxa::WriteRequest w;
  w.file_path = path;
  w.create_new = create_new;
  w.is_last_extent = last;
  w.whole_file_length = whole_length;
  utils::FileExtent e;
  e.offset = offset;
  e.data = data;
  e.__set_uncompressed_length(static_cast<int64_t>(data.size()));
  w.extents_data.push_back(std::move(e));
  vxa::WriteResponse r;
  c->handleWrite(r, w);
  return r.status;
}

// How an upload tells its end.
enum class Marks { kLength, kLastAtEnd, kEveryWriteLast, kNone };

// The write of content[offset, offset + chunk) (cut at to) to path, with
// the end marks its peer sends; its status.
inline common::Status WritePiece(BootClient& c, const std::string& path,
                                 const std::string& content, size_t offset, size_t to,
                                 size_t chunk, Marks marks) {
  const std::string piece = content.substr(offset, std::min(chunk, to - offset));
  const bool end = offset + piece.size() >= content.size();
  const bool last = marks == Marks::kEveryWriteLast || (marks == Marks::kLastAtEnd && end);
  const int64_t length = marks == Marks::kLength ? static_cast<int64_t>(content.size()) : 0;
  return WriteAt(c, path, static_cast<int64_t>(offset), piece, last, length);
}

// Uploads content[from, to) to path in writes of chunk bytes.
inline void UploadRange(BootClient& c, const std::string& path, const std::string& content,
                        size_t from, size_t to, size_t chunk, Marks marks) {
  for (size_t offset = from; offset < to; offset += chunk) {
    const common::Status s = WritePiece(c, path, content, offset, to, chunk, marks);
    ASSERT_EQ(s.code, 0) << "offset " << offset << ": " << Message(s);
  }
}

// Writes content[from, to) to path as UploadRange does; every write fails.
inline void ExpectWritesRefused(BootClient& c, const std::string& path,
                                const std::string& content, size_t from, size_t to, size_t chunk,
                                Marks marks) {
  for (size_t offset = from; offset < to; offset += chunk) {
    EXPECT_NE(WritePiece(c, path, content, offset, to, chunk, marks).code, 0)
        << "offset " << offset;
  }
}

inline vxa::DeployBackupAgentResponse Deploy(BootClient& c, const std::string& flags = "--f=1\n",
                                             const std::string& version = "2") {
  vxa::DeployBackupAgentRequest d;
  d.agent_version = version;
  d.__set_agent_parameters(flags);
  vxa::DeployBackupAgentResponse r;
  c->deployBackupAgentV1(r, d);
  return r;
}

// Peer A's upload of program to host_agent, sent again from offset 0 in
// writes of chunk, installs whole with A's deploy (version "a").
inline void ExpectUploadedAgainInstalls(BootClient& a, const std::string& program, size_t chunk,
                                        Marks marks) {
  ASSERT_NO_FATAL_FAILURE(UploadRange(a, kAgent, program, 0, program.size(), chunk, marks));
  const auto r = Deploy(a, "--a=1\n", "a");
  EXPECT_EQ(r.status.code, 0) << Message(r.status);
  EXPECT_TRUE(ReadFile(kAgent) == program) << ReadFile(kAgent).size() << " bytes";
  EXPECT_EQ(ReadFile(kVersion), "a");
}

// Peer C's first-protocol deploy that writes host_agent whole
// (kWholeByC, version "c"); its status.
inline const std::string kWholeByC = "the program of peer C";
inline common::Status WriteWholeByC(BootClient& c) {
  vxa::DeployBackupAgentRequest whole;
  whole.agent_binary = kWholeByC;
  whole.agent_version = "c";
  vxa::DeployBackupAgentResponse r;
  c->deployBackupAgent(r, whole);
  return r.status;
}

inline const char* MarksName(Marks marks) {
  switch (marks) {
    case Marks::kLength:
      return "whole_file_length";
    case Marks::kLastAtEnd:
      return "is_last_extent at the end";
    case Marks::kEveryWriteLast:
      return "every write marked last";
    case Marks::kNone:
      return "no mark";
  }
  return "";
}

inline constexpr Marks kEveryKindOfPeer[] = {Marks::kLength, Marks::kLastAtEnd,
                                             Marks::kEveryWriteLast, Marks::kNone};

inline std::string CutMessage() {
  return "The upload of " + kAgent +
         " was taken whole by a deploy before its last write; upload it again";
}

inline std::string LostMessage() {
  return "The upload of " + kAgent + " was lost when boot_agent restarted; upload it again";
}

inline std::string DiscardedMessage(const std::string& program) {
  return "The upload of " + program + " was discarded before this deploy; upload it again";
}

// A small tmpfs over the program directory, whose inodes a test can use up
// so that no mark can be made; unmounted when it goes.
class FewInodes {
 public:
  FewInodes() {
    mounted_ = ::mount("tmpfs", kBinDir, "tmpfs", 0, "size=8m,nr_inodes=32,mode=0755") == 0;
  }
  ~FewInodes() {
    if (mounted_) ::umount2(kBinDir, MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Creates empty files until no inode is left.
  void Fill() {
    for (int i = 0; i < 64; ++i) {
      const std::string filler = std::string(kBinDir) + "/filler" + std::to_string(i);
      const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        ASSERT_EQ(errno, ENOSPC) << filler;
        break;
      }
      ::close(fd);
      fillers_.push_back(filler);
    }
    ASSERT_FALSE(fillers_.empty());
    ASSERT_LT(fillers_.size(), 64u) << "the inodes never ran out";
  }
  // Frees one inode.
  void FreeOne() {
    ASSERT_FALSE(fillers_.empty());
    ASSERT_EQ(::unlink(fillers_.back().c_str()), 0);
    fillers_.pop_back();
  }

 private:
  bool mounted_ = false;
  std::vector<std::string> fillers_;
};

inline std::string NoRoomFor(const std::string& mark) {
  return mark + " could not be made: No space left on device";
}

class BootAgentUpload : public ProductTest {
 protected:
  // Peer A sends the first two writes of chunk bytes of program to
  // host_agent; then boot_agent is ended with lost_by and started again
  // (the upload is lost), or with lost_by 0 peer B's deploy takes those
  // writes whole (the upload is cut).
  void CutOrLose(const std::string& program, size_t chunk, Marks marks, int lost_by) {
    {
      auto a = Client();
      ASSERT_NO_FATAL_FAILURE(UploadRange(a, kAgent, program, 0, 2 * chunk, chunk, marks));
    }
    if (lost_by != 0) {
      ASSERT_NO_FATAL_FAILURE(Restart(lost_by));
    } else {
      auto b = Client();
      ASSERT_EQ(Deploy(b, "--b=1\n", "b").status.code, 0);
    }
  }
};

}  // namespace boot_test
