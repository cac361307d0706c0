// The record-gathering write filter over a real non-blocking socket: what
// reaches the peer, when, and in what order, including a full socket and a
// closed peer.
#include "utils/thrift/record_gather.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace utils {
namespace thrift {
namespace {

class RecordGatherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_));
    ASSERT_EQ(0, ::fcntl(fds_[0], F_SETFL, ::fcntl(fds_[0], F_GETFL) | O_NONBLOCK));
    ASSERT_EQ(0, ::fcntl(fds_[1], F_SETFL, ::fcntl(fds_[1], F_GETFL) | O_NONBLOCK));
    bio_ = NewRecordGather();
    ASSERT_NE(nullptr, bio_);
    BIO_push(bio_, BIO_new_socket(fds_[0], BIO_NOCLOSE));
    gather_ = GatherOf(bio_);
    ASSERT_NE(nullptr, gather_);
  }
  void TearDown() override {
    BIO_free_all(bio_);
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }

  // Everything the peer can read now.
  std::string Drain() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fds_[1], buf, sizeof(buf));
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

  int Write(const std::string& s) { return BIO_write(bio_, s.data(), static_cast<int>(s.size())); }

  int fds_[2] = {-1, -1};
  BIO* bio_ = nullptr;
  RecordGather* gather_ = nullptr;
};

TEST_F(RecordGatherTest, OffWritesAtOnceOnHoldsUntilFlushInOrder) {
  EXPECT_EQ(3, Write("abc"));
  EXPECT_EQ("abc", Drain());
  EXPECT_EQ(0u, gather_->buffered());

  gather_->SetGathering(true);
  EXPECT_EQ(3, Write("def"));
  EXPECT_EQ(2, Write("gh"));
  EXPECT_EQ("", Drain());
  EXPECT_EQ(5u, gather_->buffered());
  EXPECT_EQ(5, BIO_wpending(bio_));
  EXPECT_EQ(1, BIO_flush(bio_));
  EXPECT_EQ("defgh", Drain());
  EXPECT_EQ(0u, gather_->buffered());
  gather_->ReleaseBuffer();  // an empty one is, and comes back on the next write

  // Held bytes go before a later write made with gathering off; a buffer
  // holding bytes is not released.
  EXPECT_EQ(1, Write("i"));
  gather_->ReleaseBuffer();
  EXPECT_EQ(1u, gather_->buffered());
  gather_->SetGathering(false);
  EXPECT_EQ(1, Write("j"));
  EXPECT_EQ("ij", Drain());

  // A write larger than the buffer goes straight on (as far as the socket
  // takes it, the rest as a later write), after what is held.
  gather_->SetGathering(true);
  EXPECT_EQ(1, Write("k"));
  const std::string big(RecordGather::kCapacity + 1, 'L');
  std::string got;
  for (size_t done = 0; done < big.size();) {
    const int n = BIO_write(bio_, big.data() + done, static_cast<int>(big.size() - done));
    if (n > 0) {
      if (done == 0) EXPECT_EQ(0u, gather_->buffered());
      done += static_cast<size_t>(n);
    } else {
      ASSERT_TRUE(BIO_should_retry(bio_));
    }
    got += Drain();
  }
  while (BIO_flush(bio_) != 1) {
    ASSERT_TRUE(BIO_should_retry(bio_));
    got += Drain();
  }
  got += Drain();
  EXPECT_TRUE("k" + big == got) << got.size();
}

TEST_F(RecordGatherTest, FullSocketAsksForRetryAndLosesOrRepeatsNothing) {
  gather_->SetGathering(true);
  std::mt19937 rng(7);
  std::string accepted;
  std::string received;
  int retries = 0;
  // Record-sized writes until well past the socket's room: each refused one
  // is retried with the same bytes once the peer has read, as SSL does.
  while (accepted.size() < 8 * RecordGather::kCapacity) {
    std::string record(1 + rng() % 16413, '\0');
    for (char& c : record) c = static_cast<char>(rng());
    for (;;) {
      const int n = Write(record);
      if (n > 0) {
        ASSERT_EQ(static_cast<int>(record.size()), n);
        accepted += record;
        break;
      }
      ASSERT_TRUE(BIO_should_retry(bio_));
      ASSERT_TRUE(BIO_should_write(bio_));
      ++retries;
      received += Drain();
    }
  }
  for (int i = 0; BIO_flush(bio_) != 1; ++i) {
    ASSERT_TRUE(BIO_should_retry(bio_));
    ASSERT_LT(i, 100000);
    received += Drain();
  }
  received += Drain();
  EXPECT_GT(retries, 0) << "the socket never filled";
  EXPECT_TRUE(received == accepted) << received.size() << " of " << accepted.size();
}

TEST_F(RecordGatherTest, ClosedPeerIsAnErrorWithoutRetry) {
  gather_->SetGathering(true);
  EXPECT_EQ(4, Write("lost"));
  ::close(fds_[1]);
  fds_[1] = -1;
  EXPECT_NE(1, BIO_flush(bio_));
  EXPECT_FALSE(BIO_should_retry(bio_));
  gather_->SetGathering(false);
  EXPECT_LE(Write("more"), 0);
  EXPECT_FALSE(BIO_should_retry(bio_));
}

TEST(RecordGatherOfTest, OnlyItsOwnBios) {
  BIO* mem = BIO_new(BIO_s_mem());
  EXPECT_EQ(nullptr, GatherOf(mem));
  EXPECT_EQ(nullptr, GatherOf(nullptr));
  BIO_free(mem);
}

}  // namespace
}  // namespace thrift
}  // namespace utils
