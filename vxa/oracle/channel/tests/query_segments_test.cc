// The allocator's segments and channel objects, run as the current user
// (ownership and access by other users are in the root test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/interprocess/exceptions.hpp>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vxa/oracle/channel/shared_memory_allocator.h"
#include "vxa/oracle/channel/tests/segment_test_util.h"

namespace oracle {
namespace {

namespace bip = boost::interprocess;
using testing_util::CurrentUserName;
using testing_util::SegmentExists;
using testing_util::TestBaseName;

// Lists the names in the order the constructor creates them: a base of "B" gives "B" for the
// result, "BSTR" for the statement and error text, and "BENVVARS" for the environment.
std::vector<std::string> SegmentNames(const std::string& base) {
  return {base, base + "STR", base + "ENVVARS"};
}

TEST(QuerySegmentsTest, ObjectsStartEmptyAndNamesGoWithTheAllocator) {
  const std::string base = TestBaseName("Objects");
  {
    // The names are checked before CreateSharedMemoryObject runs, so it is the constructor that
    // creates the segments; the later call puts the named objects into them. The enclosing block
    // ends the allocator's life before the last loop looks for the names.
    SharedMemoryAllocator<ParameterDetail> allocator(base, kSharedMemorySize128K,
                                                     CurrentUserName());
    for (const std::string& segment : SegmentNames(base)) EXPECT_TRUE(SegmentExists(segment));
    ASSERT_TRUE(allocator.CreateSharedMemoryObject().ok());

    bip::managed_shared_memory strings(bip::open_only, (base + "STR").c_str());
    // The string segment is 1048576 bytes although the allocator was asked for 128K. The size
    // argument governs the result segment, which is checked below as 128 * 1024 = 131072.
    EXPECT_EQ(strings.get_size(), 1048576u);
    for (const char* suffix : {"ErrString", "QueryString"}) {
      const auto text = strings.find<IpcString>((base + suffix).c_str());
      ASSERT_NE(text.first, nullptr) << suffix;
      EXPECT_TRUE(text.first->empty());
    }
    bip::managed_shared_memory env(bip::open_only, (base + "ENVVARS").c_str());
    const auto vars = env.find<IpcVector<SharedEnvVarsDetail>>((base + "EnvVarsVector").c_str());
    ASSERT_NE(vars.first, nullptr);
    EXPECT_TRUE(vars.first->empty());
    bip::managed_shared_memory result(bip::open_only, base.c_str());
    EXPECT_EQ(result.get_size(), 131072u);
    // A ParameterDetail is a single record, yet its object carries the "Vector" suffix. A helper
    // that derives the name from the type's shape would not find it.
    ASSERT_NE(result.find<SharedParameterDetail>((base + "Vector").c_str()).first, nullptr);

    // Every object is create-only: a second construction finds ErrString taken.
    EXPECT_THROW(allocator.CreateSharedMemoryObject(), bip::interprocess_exception);
    // The failed second call must leave the first call's ErrString in place and empty, because an
    // empty text is what CheckError reports as success.
    EXPECT_TRUE(allocator.CheckError().ok());
  }
  for (const std::string& segment : SegmentNames(base)) EXPECT_FALSE(SegmentExists(segment));
}

TEST(QuerySegmentsTest, EnvironmentPairsInOrderCutAtNulAndBoundedBySegment) {
  const std::string base = TestBaseName("Env");
  SharedMemoryAllocator<int> allocator(base, kSharedMemorySize128K, CurrentUserName());
  ASSERT_TRUE(allocator.CreateSharedMemoryObject().ok());
  // An empty list is accepted and adds no entry: the vector holds exactly the three pairs of the
  // next call afterwards.
  allocator.SetEnvVars({});
  // The explicit lengths carry the bytes behind the NUL into the call: 3 + 1 + 3 = 7 for the key
  // and 2 + 1 + 3 = 6 for the value. Built from the bare literals, the strings would already end
  // at the NUL and the cut would go untested.
  allocator.SetEnvVars({{"ORA_SDTZ", "UTC"},
                        {"EMPTY", ""},
                        {std::string("CUT\0KEY", 7), std::string("va\0lue", 6)}});
  {
    bip::managed_shared_memory env(bip::open_only, (base + "ENVVARS").c_str());
    const auto* vars =
        env.find<IpcVector<SharedEnvVarsDetail>>((base + "EnvVarsVector").c_str()).first;
    ASSERT_NE(vars, nullptr);
    ASSERT_EQ(vars->size(), 3u);
    EXPECT_EQ(std::string((*vars)[0].key.c_str()), "ORA_SDTZ");
    EXPECT_EQ(std::string((*vars)[0].value.c_str()), "UTC");
    EXPECT_EQ(std::string((*vars)[1].key.c_str()), "EMPTY");
    EXPECT_TRUE((*vars)[1].value.empty());
    // Compares by data and size, since c_str() would stop at a NUL and hide a tail that had been
    // copied along.
    EXPECT_EQ(std::string((*vars)[2].key.data(), (*vars)[2].key.size()), "CUT");
    EXPECT_EQ(std::string((*vars)[2].value.data(), (*vars)[2].value.size()), "va");
  }
  // Each value is 614400 bytes, so the pair needs 1228800 bytes plus the keys and bookkeeping.
  // Running out of room surfaces as bad_alloc from the segment's own allocator, not as a shortened
  // list.
  const std::string big(600 * 1024, 'v');
  EXPECT_THROW(allocator.SetEnvVars({{"A", big}, {"B", big}}), bip::bad_alloc);
}

TEST(QuerySegmentsTest, StatementCutAtNulAndBoundedBySegment) {
  const std::string base = TestBaseName("Stmt");
  SharedMemoryAllocator<int> allocator(base, kSharedMemorySize128K, CurrentUserName());
  ASSERT_TRUE(allocator.CreateSharedMemoryObject().ok());
  // The length 25 covers the 18 characters of the statement, the NUL, the 5 characters of " tail"
  // and the literal's own terminator. The helper must see the first 18.
  allocator.WriteStatement(std::string("SELECT 1 FROM DUAL\0 tail", 25));
  {
    bip::managed_shared_memory strings(bip::open_only, (base + "STR").c_str());
    const auto* query = strings.find<IpcString>((base + "QueryString").c_str()).first;
    ASSERT_NE(query, nullptr);
    EXPECT_EQ(std::string(query->data(), query->size()), "SELECT 1 FROM DUAL");
  }
  // 1048592 characters are 16 more than the whole string segment, so the text cannot fit whatever
  // the manager's overhead is.
  EXPECT_THROW(allocator.WriteStatement(std::string(1048576 + 16, 'x')), bip::bad_alloc);
}

// A failure at any of the three segments leaves none of this allocator's
// names behind.
TEST(QuerySegmentsTest, FailureAtAnySegmentRemovesWhatWasCreated) {
  // The empty suffix stands for the result segment, whose name is the base itself. The three
  // rounds therefore fail at the first, second and third segment in turn.
  for (const std::string failing : {"", "STR", "ENVVARS"}) {
    const std::string base = TestBaseName("Fail");
    // The allocator calls the hook with a segment's name once that segment exists, so the throw
    // leaves a freshly created name that has to be removed as well.
    const auto hook = [&](const std::string& segment) {
      if (segment == base + failing) throw bip::interprocess_exception("injected");
    };
    // The exception leaves the constructor, so there is no finished allocator whose destruction
    // could tidy up; the names have to go while the constructor unwinds.
    EXPECT_THROW(
        SharedMemoryAllocator<std::string>(base, kSharedMemorySize128K, CurrentUserName(), hook),
        bip::interprocess_exception)
        << failing;
    for (const std::string& segment : SegmentNames(base)) {
      EXPECT_FALSE(SegmentExists(segment)) << segment << " after a failure at " << failing;
    }
  }
}

TEST(QuerySegmentsTest, SecondAllocatorOfOneNameFailsAndLeavesTheFirstAlone) {
  const std::string base = TestBaseName("Twice");
  SharedMemoryAllocator<bool> first(base, kSharedMemorySize128K, CurrentUserName());
  ASSERT_TRUE(first.CreateSharedMemoryObject().ok());
  // The second constructor already fails on the first name. Its clean-up must be limited to names
  // it created itself, or it would pull the segments away from the allocator still using them.
  EXPECT_THROW(SharedMemoryAllocator<bool>(base, kSharedMemorySize128K, CurrentUserName()),
               bip::interprocess_exception);
  for (const std::string& segment : SegmentNames(base)) EXPECT_TRUE(SegmentExists(segment));
  EXPECT_TRUE(first.CheckError().ok());
  // Starts as true so that the false below proves GetValue stored the untouched result.
  bool value = true;
  EXPECT_TRUE(first.GetValue(&value).ok());
  EXPECT_FALSE(value);

  // Only the environment name taken: the first two segments of the second
  // allocator are its own and go again; the taken one stays.
  const std::string other = TestBaseName("Partial");
  // With the last of the three names taken, the constructor gets through two creations before it
  // fails, which covers a clean-up that has to tell its own names from a foreign one.
  bip::managed_shared_memory squatter(bip::create_only, (other + "ENVVARS").c_str(), 65536);
  EXPECT_THROW(SharedMemoryAllocator<bool>(other, kSharedMemorySize128K, CurrentUserName()),
               bip::interprocess_exception);
  EXPECT_FALSE(SegmentExists(other));
  EXPECT_FALSE(SegmentExists(other + "STR"));
  EXPECT_TRUE(SegmentExists(other + "ENVVARS"));
  // The mapping object unmaps on destruction but does not remove the name, so the test has to do
  // it or the segment would outlive the process.
  bip::shared_memory_object::remove((other + "ENVVARS").c_str());
}

TEST(QuerySegmentsTest, UnknownHelperUserCreatesNothing) {
  const std::string base = TestBaseName("NoUser");
  // An unknown user is reported with the same exception type as a failed segment, so a caller
  // needs one handler for both. No name may be left by the time it is thrown.
  EXPECT_THROW(SharedMemoryAllocator<int>(base, kSharedMemorySize128K, "vlm-no-such-user"),
               bip::interprocess_exception);
  for (const std::string& segment : SegmentNames(base)) EXPECT_FALSE(SegmentExists(segment));
}

TEST(QuerySegmentsTest, CheckErrorReportsTheHelpersTextExactly) {
  const std::string base = TestBaseName("Err");
  SharedMemoryAllocator<int> allocator(base, kSharedMemorySize128K, CurrentUserName());
  ASSERT_TRUE(allocator.CreateSharedMemoryObject().ok());
  const std::string text = "ORA-00942: table or view does not exist; " + std::string(100, 'e');
  {
    bip::managed_shared_memory strings(bip::open_only, (base + "STR").c_str());
    *strings.find<IpcString>((base + "ErrString").c_str()).first = text.c_str();
    // A result is written beside the error text to show that its presence does not keep CheckError
    // from reporting the failure.
    bip::managed_shared_memory result(bip::open_only, base.c_str());
    *result.find<int32_t>((base + "Integer").c_str()).first = 7;  // a result, too
  }
  const utils::Status status = allocator.CheckError();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.Message(), text);
}

// Only the error text's object and block are read from the segment: texts
// kept inside the object, and blocks of their own of any length, come back
// whole.
TEST(QuerySegmentsTest, CheckErrorReadsShortAndLongTextsWhole) {
  // The four lengths cover the empty text that means success, a text short enough to sit inside
  // the string object, and two with blocks of their own. The longest, 300000 bytes, still fits the
  // 1 MiB string segment.
  const std::string texts[] = {"", "ORA-1", std::string(300, 'l'), std::string(300000, 'y')};
  for (const std::string& text : texts) {
    const std::string base = TestBaseName("ErrLen");
    SharedMemoryAllocator<int> allocator(base, kSharedMemorySize128K, CurrentUserName());
    ASSERT_TRUE(allocator.CreateSharedMemoryObject().ok());
    {
      bip::managed_shared_memory strings(bip::open_only, (base + "STR").c_str());
      *strings.find<IpcString>((base + "ErrString").c_str()).first = text.c_str();
    }
    const utils::Status status = allocator.CheckError();
    EXPECT_EQ(status.ok(), text.empty()) << text.size();
    if (!text.empty()) {
      EXPECT_EQ(status.Message(), text) << text.size();
    }
  }
}

TEST(QuerySegmentsTest, CheckErrorRefusesAnErrorTextOutsideTheCopy) {
  const std::string base = TestBaseName("ErrBad");
  SharedMemoryAllocator<int> allocator(base, kSharedMemorySize128K, CurrentUserName());
  ASSERT_TRUE(allocator.CreateSharedMemoryObject().ok());
  {
    bip::managed_shared_memory strings(bip::open_only, (base + "STR").c_str());
    IpcString* err = strings.find<IpcString>((base + "ErrString").c_str()).first;
    *err = std::string(200, 'x').c_str();  // a long string, with a block of its own
    // The shift of 64 MiB is 64 times the size of the string segment, so the block pointer lands
    // far behind its end. The assertion also guards the set-up: without a pointer to the text
    // among the object's words there would be nothing to bend.
    ASSERT_TRUE(
        testing_util::MoveOffsetPointer(err, sizeof(*err), err->data(), intptr_t{64} << 20));
  }
  const utils::Status outside = allocator.CheckError();
  ASSERT_FALSE(outside.ok());
  EXPECT_NE(outside.Message().find("outside"), std::string::npos) << outside.Message();
}

// The host reads its objects where it constructed them: a helper that wipes
// the segment manager's header and index (everything before the objects)
// changes nothing the host reads, and takes no lock the host could wait on.
TEST(QuerySegmentsTest, ObjectsAreReadWhereTheHostConstructedThem) {
  const std::string base = TestBaseName("Wiped");
  SharedMemoryAllocator<std::string> allocator(base, kSharedMemorySize128K, CurrentUserName());
  ASSERT_TRUE(allocator.CreateSharedMemoryObject().ok());
  // Covers the error text and the result with one body. The segment's name selects the object to
  // look up: "ErrString" in the string segment and "String" in the result segment.
  for (const std::string& segment : {base + "STR", base}) {
    bip::managed_shared_memory helper(bip::open_only, segment.c_str());
    const char* object_name = segment == base ? "String" : "ErrString";
    IpcString* text = helper.find<IpcString>((base + object_name).c_str()).first;
    ASSERT_NE(text, nullptr);
    *text = (std::string(object_name) + " " + std::string(100, 'w')).c_str();
    // Everything from the segment's start up to the object, the manager's
    // own records and the mutex among them.
    char* start = static_cast<char*>(helper.get_address());
    // The wipe has to come last, since both the lookup and the assignment above depend on the
    // records it overwrites. It stops right before the object, which stays intact along with its
    // text block.
    std::memset(start, 0xff, reinterpret_cast<char*>(text) - start);
  }
  const utils::Status error = allocator.CheckError();
  EXPECT_EQ(error.Message(), "ErrString " + std::string(100, 'w'));
  std::string value;
  ASSERT_TRUE(allocator.GetValue(&value).ok());
  EXPECT_EQ(value, "String " + std::string(100, 'w'));
}

// A segment swapped for another object of the same name, or cut short, is
// read through the descriptor the host kept: the swap is not seen, the cut is
// an error rather than a signal.
TEST(QuerySegmentsTest, SwappedSegmentsAreNotSeenAndCutOnesAreRefused) {
  const std::string base = TestBaseName("Swap");
  SharedMemoryAllocator<int> allocator(base, kSharedMemorySize128K, CurrentUserName());
  ASSERT_TRUE(allocator.CreateSharedMemoryObject().ok());
  allocator.HandOver();
  {
    bip::managed_shared_memory helper(bip::open_only, base.c_str());
    *helper.find<int32_t>((base + "Integer").c_str()).first = 41;
  }
  // Opened before the name is removed, because afterwards the name leads to the replacement. This
  // descriptor is the test's remaining way to cut the original object.
  const int original = shm_open(("/" + base).c_str(), O_RDWR, 0);
  ASSERT_GE(original, 0);
  bip::shared_memory_object::remove(base.c_str());
  {
    // Creating under the same name works because the removal freed it. The replacement has the
    // same size and object name but holds 99, so a host that opened by name again would read 99
    // instead of 41.
    bip::managed_shared_memory other(bip::create_only, base.c_str(), kSharedMemorySize128K);
    other.construct<int32_t>((base + "Integer").c_str())(99);
  }
  int value = 0;
  ASSERT_TRUE(allocator.GetValue(&value).ok());
  EXPECT_EQ(value, 41);

  // Cuts the original through the kept descriptor. The next GetValue must notice the new length,
  // so the size has to be checked on each read and not just on the first.
  ASSERT_EQ(ftruncate(original, 0), 0);
  close(original);
  const utils::Status cut = allocator.GetValue(&value);
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.Message().find("smaller"), std::string::npos) << cut.Message();
  // The string segment was neither swapped nor cut, so the error check still succeeds: one damaged
  // segment does not spoil the reading of another.
  EXPECT_TRUE(allocator.CheckError().ok());
}

// The helper's user owns the segments and could shrink them; reading past
// the end of the object would kill the host, so a shrunk segment is refused.
TEST(QuerySegmentsTest, ShrunkSegmentsAreRefusedNotRead) {
  const std::string base = TestBaseName("Shrunk");
  SharedMemoryAllocator<std::vector<std::string>> allocator(base, kSharedMemorySize128K,
                                                            CurrentUserName());
  ASSERT_TRUE(allocator.CreateSharedMemoryObject().ok());
  // Both segments are cut because CheckError reads the first and GetValue the second, and each has
  // to check the length of its own segment.
  for (const std::string& segment : {base + "STR", base}) {
    const int fd = shm_open(("/" + segment).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    close(fd);
  }
  const utils::Status error = allocator.CheckError();
  ASSERT_FALSE(error.ok());
  EXPECT_NE(error.Message().find("smaller"), std::string::npos) << error.Message();
  std::vector<std::string> value;
  const utils::Status result = allocator.GetValue(&value);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.Message().find("smaller"), std::string::npos) << result.Message();
}

TEST(QuerySegmentsTest, DeletingAfterSomeoneRemovedTheNamesIsQuiet) {
  const std::string base = TestBaseName("Gone");
  auto allocator =
      std::make_unique<SharedMemoryAllocator<int>>(base, kSharedMemorySize128K, CurrentUserName());
  for (const std::string& segment : SegmentNames(base)) {
    bip::shared_memory_object::remove(segment.c_str());
  }
  // Resetting runs the destructor, which finds all three names gone already. Missing names must
  // count as removed, since an exception escaping here would turn a finished statement into a
  // failure.
  EXPECT_NO_THROW(allocator.reset());
}

}  // namespace
}  // namespace oracle
