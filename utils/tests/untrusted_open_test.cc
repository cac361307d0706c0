// Opening a file another user names: what is not a regular file is refused
// before any open (an inotify IN_OPEN watch on it sees nothing), and the
// file read is the one checked.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "utils/tests/special_files.h"
#include "utils/untrusted_open.h"

namespace utils {
namespace {

using special_files::OpenWatch;
using special_files::Pty;

std::string ReadAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

class UntrustedOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pty_.path().empty());
    ASSERT_EQ(0, ::mkdir(dir_.File("tree").c_str(), 0755));
    ASSERT_TRUE(testing_kit::WriteWholeFile(File("lib.so"), "library"));
    ASSERT_EQ(0, ::mkfifo(File("fifo.so").c_str(), 0644));
    ASSERT_EQ(0, ::mkdir(File("dir.so").c_str(), 0755));
    ASSERT_EQ(0, ::symlink(pty_.path().c_str(), File("tty.so").c_str()));
    sock_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string sock = File("sock.so");
    ASSERT_LT(sock.size(), sizeof(addr.sun_path));
    sock.copy(addr.sun_path, sock.size());
    ASSERT_EQ(0, ::bind(sock_.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)));
    for (const char* name : {"lib.so", "fifo.so", "dir.so", "sock.so"}) {
      const std::string link = File(std::string("link-") + name);
      ASSERT_EQ(0, ::symlink(File(name).c_str(), link.c_str()));
    }
    ASSERT_EQ(0, ::symlink("tree", dir_.File("linked-tree").c_str()));
  }

  std::string File(const std::string& name) const { return dir_.File("tree/" + name); }

  // The walk of a library search: links followed, any owner.
  static UntrustedOpenRule Walk() {
    UntrustedOpenRule rule;
    rule.walk.emplace();
    rule.walk->group_writable_ok = true;  // the pty slave is 0620
    return rule;
  }

  testing_kit::TempDir dir_;
  Pty pty_;
  UniqueFd sock_;
};

TEST_F(UntrustedOpenTest, OnlyRegularFilesAreEverOpened) {
  struct Case {
    std::string path;
    std::string watched;  // the object that must not see an open
    bool walk;
    int error;
    UntrustedOpenStep step;
  };
  const auto kPath = UntrustedOpenStep::kPath;
  const auto kNotRegular = UntrustedOpenStep::kNotRegular;
  const std::vector<Case> cases = {
      {File("fifo.so"), File("fifo.so"), true, -EINVAL, kNotRegular},
      {File("dir.so"), File("dir.so"), true, -EINVAL, kNotRegular},
      {File("sock.so"), File("sock.so"), true, -EINVAL, kNotRegular},
      {File("tty.so"), pty_.path(), true, -EINVAL, kNotRegular},
      {File("link-fifo.so"), File("fifo.so"), true, -EINVAL, kNotRegular},
      {File("link-dir.so"), File("dir.so"), true, -EINVAL, kNotRegular},
      {File("link-sock.so"), File("sock.so"), true, -EINVAL, kNotRegular},
      {File("fifo.so"), File("fifo.so"), false, -EINVAL, kNotRegular},
      {File("dir.so"), File("dir.so"), false, -EINVAL, kNotRegular},
      {File("sock.so"), File("sock.so"), false, -EINVAL, kNotRegular},
      {pty_.path(), pty_.path(), false, -EINVAL, kNotRegular},
      // Without a walk the last component is never followed.
      {File("tty.so"), pty_.path(), false, -ELOOP, kPath},
      {File("link-fifo.so"), File("fifo.so"), false, -ELOOP, kPath},
      {File("link-lib.so"), File("lib.so"), false, -ELOOP, kPath},
      {File("lib.so/"), File("lib.so"), false, -ENOTDIR, kPath},
      {File("missing.so"), File("lib.so"), false, -ENOENT, kPath},
      {File("missing.so"), File("lib.so"), true, -ENOENT, kPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.walk ? " walked" : " not walked"));
    OpenWatch watch;
    ASSERT_TRUE(watch.Watch(c.watched));
    UntrustedFile file;
    const int r = OpenUntrustedFile(c.path, c.walk ? Walk() : UntrustedOpenRule{}, &file);
    EXPECT_EQ(c.error, r) << file.reason;
    EXPECT_EQ(c.step, file.step);
    EXPECT_FALSE(file.reason.empty());
    EXPECT_LT(file.fd.get(), 0);
    EXPECT_EQ(0, watch.Opens());
  }
}

TEST_F(UntrustedOpenTest, RegularFilesAreReadThroughTheRule) {
  struct Case {
    std::string path;
    bool walk;
  };
  const std::vector<Case> cases = {
      {File("lib.so"), true},
      {File("lib.so"), false},
      {File("link-lib.so"), true},
      {dir_.File("linked-tree/lib.so"), true},
      {dir_.File("linked-tree/lib.so"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.walk ? " walked" : " not walked"));
    UntrustedFile file;
    ASSERT_EQ(0, OpenUntrustedFile(c.path, c.walk ? Walk() : UntrustedOpenRule{}, &file))
        << file.reason;
    EXPECT_EQ(UntrustedOpenStep::kOpened, file.step);
    EXPECT_EQ(O_RDONLY | O_NONBLOCK, ::fcntl(file.fd.get(), F_GETFL) & (O_ACCMODE | O_NONBLOCK));
    EXPECT_EQ(FD_CLOEXEC, ::fcntl(file.fd.get(), F_GETFD));
    EXPECT_TRUE(S_ISREG(file.st.st_mode));
    EXPECT_EQ(7, file.st.st_size);
    EXPECT_EQ("library", ReadAll(file.fd.get()));
  }

  // The caller's rule sees the file before it is opened; a refusal keeps
  // its errno and reason.
  OpenWatch watch;
  ASSERT_TRUE(watch.Watch(File("lib.so")));
  UntrustedOpenRule rule;
  uid_t seen = static_cast<uid_t>(-1);
  rule.accept = [&](const struct stat& st, std::string* why) {
    seen = st.st_uid;
    *why = "not the owner's";
    return -EPERM;
  };
  UntrustedFile file;
  EXPECT_EQ(-EPERM, OpenUntrustedFile(File("lib.so"), rule, &file));
  EXPECT_EQ(UntrustedOpenStep::kRefused, file.step);
  EXPECT_EQ("not the owner's", file.reason);
  EXPECT_EQ(::geteuid(), seen);
  EXPECT_EQ(0, watch.Opens());

  // A name inside a directory the caller holds.
  const UniqueFd tree(::open(dir_.File("tree").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(0, OpenUntrustedFileAt(tree.get(), "lib.so", File("lib.so"), {}, &file));
  EXPECT_EQ("library", ReadAll(file.fd.get()));
  EXPECT_EQ(-EINVAL, OpenUntrustedFileAt(tree.get(), "fifo.so", File("fifo.so"), {}, &file));
  EXPECT_EQ(UntrustedOpenStep::kNotRegular, file.step);
}

// A walk under an owner rule counts what an access ACL grants: a file
// another user may write through it is refused before any open, one whose
// ACL grants only the rule's groups is read.
TEST_F(UntrustedOpenTest, AnAclGrantingWriteToAnotherUserFailsTheWalk) {
  UntrustedOpenRule rule;
  rule.walk.emplace();
  rule.walk->owners = {0, ::geteuid()};
  rule.walk->writable_groups = {::getegid()};
  const std::string quoted = "'" + File("lib.so") + "'";
  if (::system(("setfacl -m u:54321:rw- " + quoted + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no access ACLs here";
  }
  OpenWatch watch;
  ASSERT_TRUE(watch.Watch(File("lib.so")));
  UntrustedFile file;
  EXPECT_EQ(-EPERM, OpenUntrustedFile(File("lib.so"), rule, &file));
  EXPECT_EQ(UntrustedOpenStep::kPath, file.step);
  EXPECT_NE(std::string::npos, file.reason.find(File("lib.so") +
                                                " is writable by uid 54321 through its ACL"))
      << file.reason;
  EXPECT_EQ(0, watch.Opens());

  const std::string group = "g:" + std::to_string(::getegid()) + ":rw-";
  ASSERT_EQ(0, ::system(("setfacl -x u:54321 -m " + group + " " + quoted).c_str()));
  ASSERT_EQ(0, OpenUntrustedFile(File("lib.so"), rule, &file)) << file.reason;
  EXPECT_EQ("library", ReadAll(file.fd.get()));

  // The file's own group is judged by its entry under the mask, not by the
  // mode's group bits (the mask): read-only, that group is no writer.
  if (::geteuid() != 0) return;
  ASSERT_EQ(0, ::chown(File("lib.so").c_str(), static_cast<uid_t>(-1), 4242));
  ASSERT_EQ(0, ::system(("setfacl -m g::r-- " + quoted).c_str()));
  ASSERT_EQ(0, OpenUntrustedFile(File("lib.so"), rule, &file)) << file.reason;
  ASSERT_EQ(0, ::system(("setfacl -m g::rw- " + quoted).c_str()));
  EXPECT_EQ(-EPERM, OpenUntrustedFile(File("lib.so"), rule, &file));
  EXPECT_NE(std::string::npos,
            file.reason.find(File("lib.so") + " is writable by its group gid 4242"))
      << file.reason;
}

// The owner swaps a directory on the walked path for a link to a tree of
// their own after the walk: neither the file checked nor the one the path
// now names is opened.
TEST_F(UntrustedOpenTest, ADirectorySwappedAfterTheWalkIsRefused) {
  ASSERT_EQ(0, ::mkdir(dir_.File("other").c_str(), 0755));
  ASSERT_EQ(0, ::symlink(pty_.path().c_str(), dir_.File("other/lib.so").c_str()));
  OpenWatch watch;
  ASSERT_TRUE(watch.Watch(File("lib.so")));
  ASSERT_TRUE(watch.Watch(pty_.path()));
  UntrustedOpenRule rule = Walk();
  rule.accept = [&](const struct stat&, std::string*) {
    EXPECT_EQ(0, ::rename(dir_.File("tree").c_str(), dir_.File("tree.old").c_str()));
    EXPECT_EQ(0, ::symlink("other", dir_.File("tree").c_str()));
    return 0;
  };
  UntrustedFile file;
  EXPECT_EQ(-ESTALE, OpenUntrustedFile(File("lib.so"), rule, &file));
  EXPECT_EQ(UntrustedOpenStep::kOpen, file.step);
  EXPECT_NE(std::string::npos, file.reason.find("no longer names the file that was checked"))
      << file.reason;
  EXPECT_LT(file.fd.get(), 0);
  EXPECT_EQ(0, watch.Opens());
}

}  // namespace
}  // namespace utils
