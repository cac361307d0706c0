// The fileset handler's restores and links: the kinds of bulk restore items,
// metadata restores (never through a link), symbolic and hard links that
// replace what is at the link path, the share road and the job markers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "utils/status.h"
#include "utils/tests/log_capture.h"
#include "vxa/backup_agent_fileset_handler.h"
#include "vxa/tests/fileset_test_util.h"
#include "vxa/backup_agent_helper.h"

namespace {

using fileset_test::Content;
using fileset_test::HasLine;
using fileset_test::Plain;
using fileset_test::Share;
using fileset_test::StatOf;

// Reads the entry itself with lstat, so a symbolic link shows as a link with its own inode, owner
// and time. A failed lstat is recorded without stopping the test, and the caller then gets an
// all-zero struct to compare against.
struct stat LStat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st;
}

// Share hooks that report a lost host on their second call.
class LostShareHandler : public vxa::BackupAgentFilesetHandler,
                         public fileset_test::LosesShareHostOnSecondCall {
 public:
  using vxa::BackupAgentFilesetHandler::BackupAgentFilesetHandler;
  // Both overrides ignore their arguments and hand back Next(), so the answer depends on how many
  // calls came before, not on the item. A test that needs the count to start afresh needs a
  // handler of its own.
  utils::Status SetStatUsingUserLevelSmb(const vxa::RestoreStatRequest&, const vxa::SmbParams&,
                                         vxa::FilesetOpLatencies*) override {
    return Next();
  }
  utils::Status RestoreUsingUserLevelSmb(const vxa::RestoreRequest&, const vxa::SmbParams&,
                                         std::shared_ptr<metrics::Timer>, uint64_t*,
                                         vxa::FilesetOpLatencies*) override {
    return Next();
  }
};

class FilesetRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test, so no test sees a handler used by another. The helper stays in the
    // fixture because the share test builds further handlers on it.
    helper_ = std::make_shared<vxa::BackupAgentHelper>(vxa::BackupAgentOptionsFromFlags());
    handler_ = std::make_unique<vxa::BackupAgentFilesetHandler>(helper_);
  }

  static vxa::RequestContext JobContext() {
    vxa::RequestContext c;
    c.ndc_tag = "fileset-restore-test";
    // The setter comes first because job_context is an optional Thrift field: filling in its
    // members alone would not mark it as set, and a serialised request would leave it out.
    c.__set_job_context(common::JobContext());
    c.job_context.job_type = "FILESET_RESTORE";
    c.job_context.job_id = "job-r";
    return c;
  }

  // Mind the direction: source is the path where the new link appears and destination is the file
  // that already exists. Hardlink(at, original) thus gives the path at the inode of original.
  // Latencies are asked for when timed is true and are otherwise left unrequested.
  vxa::CreateHardlinkResponse Hardlink(const std::string& source, const std::string& destination,
                                       bool timed = false) {
    vxa::CreateHardlinkRequest request;
    request.source = source;
    request.destination = destination;
    if (timed) request.__set_collect_latencies(true);
    vxa::CreateHardlinkResponse response;
    handler_->createHardlink(response, request);
    return response;
  }

  // Declared first and so destroyed last: the handler and then the fixture's hold on the helper go
  // before the directory object does.
  testing_kit::TempDir dir_;
  std::shared_ptr<vxa::BackupAgentHelper> helper_;
  std::unique_ptr<vxa::BackupAgentFilesetHandler> handler_;
};

// Four malformed items and one good one travel in the same bulk request. That shows a refusal
// stays with its item: the overall status is still OK and the good item behind the refused ones is
// carried out.
TEST_F(FilesetRestoreTest, AnItemMustCarryExactlyOneKind) {
  vxa::PrepareWriteRequest prepare;
  prepare.path = dir_.File("p");
  prepare.size = 3;
  vxa::WriteRequest write;
  write.file_path = dir_.File("p");
  write.extents_data = {Plain(0, "abc")};
  vxa::RestoreStatAndSymlinkRequest meta;
  meta.path = dir_.File("p");
  vxa::RestoreFullRequest full;
  full.path = dir_.File("p");

  struct Case {
    const char* digits;  // presence of the four kinds, in order
    vxa::RestoreRequest item;
  };
  std::vector<Case> cases;
  // Exactly one also rules out none, so an item with no kind set has to be refused like those with
  // two or four.
  cases.push_back({"0 0 0 0", vxa::RestoreRequest()});
  vxa::RestoreRequest two;
  two.__set_prepare_write_request(prepare);
  two.__set_write_request(write);
  cases.push_back({"1 1 0 0", two});
  // Copying a Thrift struct copies its set flags too, so this starts with the first two kinds
  // present and the two setters below complete the four.
  vxa::RestoreRequest all = two;
  all.__set_restore_stat_symlink_request(meta);
  all.__set_restore_full_request(full);
  cases.push_back({"1 1 1 1", all});
  vxa::RestoreRequest last;
  last.__set_restore_stat_symlink_request(meta);
  last.__set_restore_full_request(full);
  cases.push_back({"0 0 1 1", last});

  vxa::BulkRestoreRequest request;
  vxa::RestoreRequest good;
  good.__set_prepare_write_request(prepare);
  for (size_t i = 0; i < cases.size(); ++i) {
    // Indexes 10 to 13, and 99 for the good item, differ from the positions 0 to 4. A handler that
    // answered with the position, or left the field at its default, would be caught.
    cases[i].item.batch_index = static_cast<int32_t>(10 + i);
    request.requests.push_back(cases[i].item);
  }
  good.batch_index = 99;
  request.requests.push_back(good);

  testing_kit::LogCapture logs;
  vxa::BulkRestoreResponse response;
  handler_->handleBulkFileRestore(response, request);
  EXPECT_EQ(common::StatusCode::OK, response.status.code);
  // Has to be an ASSERT: the loop below indexes responses by case number and would read past the
  // end of a shorter list.
  ASSERT_EQ(cases.size() + 1, response.responses.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].digits);
    const vxa::RestoreResponse& r = response.responses[i];
    const std::string d = cases[i].digits;
    // The digits sit at the even offsets 0, 2, 4 and 6 with spaces between. For "1 1 0 0" the text
    // ends "PrepareWriteRequest:1 WriteRequest: 1 RestoreStatSymlinkRequest: 0 RestoreFullRequest:
    // 0". The match is exact, including the absent space after the first colon. The std::string
    // wrapper matters, since adding a char to a bare literal would move the pointer instead of
    // appending.
    EXPECT_EQ(std::string("Exactly one type of RestoreRequest can be set. PrepareWriteRequest:") +
                  d[0] + " WriteRequest: " + d[2] + " RestoreStatSymlinkRequest: " + d[4] +
                  " RestoreFullRequest: " + d[6],
              r.status.message);
    EXPECT_EQ(-1, utils::ErrnoFromCommonStatus(r.status));
    EXPECT_EQ(static_cast<int32_t>(10 + i), r.batch_index);
    // This refusal goes back to the caller without an error line in the log, unlike the link
    // without a target in the next test, which is both returned and logged.
    EXPECT_FALSE(HasLine(logs, google::GLOG_ERROR, "Exactly one type"));
  }
  EXPECT_EQ(common::StatusCode::OK, response.responses.back().status.code);
  EXPECT_EQ(99, response.responses.back().batch_index);
  // Nothing was touched for the refused items; the good one made a 3-byte file.
  EXPECT_EQ(std::string(3, '\0'), Content(dir_.File("p")));
  // Preparing a file of 3 bytes counts neither as bytes restored nor as an operation, and the
  // "abc" of the refused items is not counted either.
  EXPECT_EQ(0, response.throughput.bytes);
  EXPECT_EQ(0, response.latency.operations);
}

// Six items in one request cover the four kinds, with the metadata kind used three ways: metadata
// alone, a link without a target, and a full link. Items 0 and 1 share a path, so their effects
// are checked together as one file.
TEST_F(FilesetRestoreTest, EachKindRestoresItsPart) {
  const std::string written = dir_.File("written");
  const std::string full_path = dir_.File("full");
  const std::string meta_only = dir_.File("meta-only");
  const std::string no_target = dir_.File("no-target");
  const std::string link = dir_.File("link");
  // These three must exist beforehand: one has just its metadata restored, one has to survive a
  // refused item, and one has to be replaced by a link. The files written and full are made by the
  // restore.
  ASSERT_TRUE(testing_kit::WriteWholeFile(meta_only, "m"));
  ASSERT_TRUE(testing_kit::WriteWholeFile(no_target, "n"));
  ASSERT_TRUE(testing_kit::WriteWholeFile(link, "a file the link replaces"));
  // Three different times, so that a wrong mtime tells which item's record was applied to which
  // path.
  const int64_t t1 = 1500000000, t2 = 1600000000, t3 = 1400000000;

  std::vector<vxa::RestoreRequest> items(6);
  items[0].__set_prepare_write_request(vxa::PrepareWriteRequest());
  items[0].prepare_write_request.path = written;
  items[0].prepare_write_request.size = 8;
  items[1].__set_write_request(vxa::WriteRequest());
  items[1].write_request.file_path = written;
  items[1].write_request.extents_data = {Plain(2, "data")};
  items[2].__set_restore_full_request(vxa::RestoreFullRequest());
  items[2].restore_full_request.path = full_path;
  items[2].restore_full_request.stat = StatOf(S_IFREG | 0640, t1);
  items[2].restore_full_request.stat.size = 5;
  items[2].restore_full_request.extents_data = {Plain(0, "whole")};
  items[3].__set_restore_stat_symlink_request(vxa::RestoreStatAndSymlinkRequest());
  items[3].restore_stat_symlink_request.path = meta_only;
  items[3].restore_stat_symlink_request.stat = StatOf(S_IFREG | 0600, t2);
  items[4].__set_restore_stat_symlink_request(vxa::RestoreStatAndSymlinkRequest());
  items[4].restore_stat_symlink_request.path = no_target;
  items[4].restore_stat_symlink_request.stat = StatOf(S_IFREG | 0600, t2);
  // Setting source without target is what makes this a link request that must be refused. Item 3
  // sets neither and is a plain metadata restore.
  items[4].restore_stat_symlink_request.__set_source(no_target);
  items[5].__set_restore_stat_symlink_request(vxa::RestoreStatAndSymlinkRequest());
  items[5].restore_stat_symlink_request.path = link;
  items[5].restore_stat_symlink_request.stat = StatOf(S_IFLNK | 0777, t3);
  items[5].restore_stat_symlink_request.__set_source(link);
  // The target is relative and names the file restored by item 2. If the link's time were set by
  // following it, that file's mtime would change from t1 to t3, which the last mtime check would
  // show.
  items[5].restore_stat_symlink_request.__set_target("full");
  for (size_t i = 0; i < items.size(); ++i) items[i].batch_index = static_cast<int32_t>(i);

  vxa::BulkRestoreRequest request;
  request.context = JobContext();
  request.requests = items;
  // Needed for the op_latencies check at the end of the test.
  request.__set_collect_latencies(true);
  // Taken before the call, as the mode and time of the refused item's file are compared with their
  // values from before the request.
  const struct stat no_target_before = LStat(no_target);
  testing_kit::LogCapture logs;
  vxa::BulkRestoreResponse response;
  handler_->handleBulkFileRestore(response, request);

  ASSERT_EQ(6u, response.responses.size());
  // Index 4 is left out because that item is meant to fail; the link item after it must still
  // succeed.
  for (int i : {0, 1, 2, 3, 5}) {
    EXPECT_EQ(common::StatusCode::OK, response.responses[i].status.code)
        << i << ": " << response.responses[i].status.message;
  }
  const std::string no_target_text =
      "Symlink request for source: " + no_target + " has no target. ";
  // The same text, trailing space included, is expected in the item's status and in the error log.
  EXPECT_EQ(-EINVAL, utils::ErrnoFromCommonStatus(response.responses[4].status));
  EXPECT_EQ(no_target_text, response.responses[4].status.message);
  EXPECT_TRUE(HasLine(logs, google::GLOG_ERROR, no_target_text));

  // Eight bytes are prepared and "data" is written at offset 2, so bytes 0, 1, 6 and 7 stay zero.
  // The length is passed explicitly because a string built from the bare literal would end at its
  // first NUL.
  EXPECT_EQ(std::string("\0\0data\0\0", 8), Content(written));
  EXPECT_EQ("whole", Content(full_path));
  EXPECT_EQ(0640u, LStat(full_path).st_mode & 07777);
  EXPECT_EQ(t1, LStat(full_path).st_mtime);
  EXPECT_EQ(0600u, LStat(meta_only).st_mode & 07777);
  EXPECT_EQ(t2, LStat(meta_only).st_mtime);
  // The refused link left the entry and its metadata alone.
  EXPECT_EQ(no_target_before.st_mode, LStat(no_target).st_mode);
  EXPECT_EQ(no_target_before.st_mtime, LStat(no_target).st_mtime);
  // The link replaced the file and got its own time; its target kept its own.
  ASSERT_TRUE(S_ISLNK(LStat(link).st_mode));
  // readlink adds no terminator. The zeroed array supplies one after the 4 bytes of "full", which
  // makes the string comparison valid.
  char text[16] = {};
  ASSERT_EQ(4, ::readlink(link.c_str(), text, sizeof(text)));
  EXPECT_STREQ("full", text);
  EXPECT_EQ(t3, LStat(link).st_mtime);
  EXPECT_EQ(t1, LStat(full_path).st_mtime);

  // Counts extent data: 4 bytes of "data" and 5 of "whole", not the 8 bytes prepared for the first
  // file. The two operations are likewise the write and the full restore; preparing, metadata and
  // links add none.
  EXPECT_EQ(4 + 5, response.throughput.bytes);
  EXPECT_EQ(2, response.latency.operations);
  EXPECT_EQ(2, response.throughput.operations);
  EXPECT_GT(response.throughput.duration, 0);
  EXPECT_EQ(1u, response.op_latencies.count(vxa::FilesystemOperations::KERNEL_SYMLINK));
}

TEST_F(FilesetRestoreTest, MetadataIsNeverSetThroughALink) {
  const std::string target = dir_.File("target");
  ASSERT_TRUE(testing_kit::WriteWholeFile(target, "t"));
  // Fixes the mode whatever the umask is, so that applying the record's 0666 to the target would
  // be seen.
  ASSERT_EQ(0, ::chmod(target.c_str(), 0600));
  const std::string link = dir_.File("link");
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
  const struct stat before = LStat(target);

  vxa::RestoreBulkStatRequest request;
  vxa::RestoreStatRequest item;
  item.path = link;
  // A record that claims a plain file, world-writable, owned by someone else.
  item.stat = StatOf(S_IFREG | 0666, 1234567890, 4321, 4321);
  request.items = {item};
  vxa::RestoreBulkStatResponse response;
  handler_->restoreBulkStat(response, request);
  EXPECT_EQ(common::StatusCode::OK, response.status.code);
  ASSERT_EQ(1u, response.item_status.size());

  const struct stat after = LStat(target);
  EXPECT_EQ(before.st_mode, after.st_mode);
  EXPECT_EQ(before.st_uid, after.st_uid);
  EXPECT_EQ(before.st_mtime, after.st_mtime);
  // Giving the link to uid 4321 takes root, so the item's own result is checked just for that
  // user. The checks above hold for any user: the call as a whole is OK and the target keeps its
  // mode, owner and time.
  if (::geteuid() == 0) {
    EXPECT_EQ(common::StatusCode::OK, response.item_status[0].code)
        << response.item_status[0].message;
    EXPECT_EQ(4321u, LStat(link).st_uid) << "the owner belongs on the link itself";
    EXPECT_EQ(1234567890, LStat(link).st_mtime);
  }
}

TEST_F(FilesetRestoreTest, HardLinksReplaceWhatIsAtTheLinkPath) {
  const std::string original = dir_.File("original");
  ASSERT_TRUE(testing_kit::WriteWholeFile(original, "shared"));
  // Hard links to a file share its inode number, so equality with this value proves that a path
  // became a link to it and not a copy.
  const ino_t inode = LStat(original).st_ino;

  struct Case {
    const char* name;
    const char* existing;  // "", "file", "symlink"
  };
  for (const Case& c :
       {Case{"nothing there", ""}, Case{"a file there", "file"}, Case{"a link there", "symlink"}}) {
    SCOPED_TRACE(c.name);
    // The kind of existing entry is part of the name, giving hl-, hl-file and hl-symlink, so no
    // case finds what an earlier one left.
    const std::string at = dir_.File(std::string("hl-") + c.existing);
    if (std::string(c.existing) == "file") {
      ASSERT_TRUE(testing_kit::WriteWholeFile(at, "old"));
    }
    if (std::string(c.existing) == "symlink") {
      // The old link points at original itself. Following it would reach the right inode even if
      // nothing had been replaced, so the inode check has to go through LStat, which would see the
      // old link's own inode.
      ASSERT_EQ(0, ::symlink(original.c_str(), at.c_str()));
    }
    const vxa::CreateHardlinkResponse r = Hardlink(at, original, true);
    EXPECT_EQ(common::StatusCode::OK, r.status.code) << r.status.message;
    EXPECT_EQ(inode, LStat(at).st_ino);
    // The removal is timed in each of the three cases, including the one where nothing was at the
    // path.
    EXPECT_EQ(1u, r.op_latencies.count(vxa::FilesystemOperations::KERNEL_DELETE_FILE));
    EXPECT_EQ(1u, r.op_latencies.count(vxa::FilesystemOperations::KERNEL_HARDLINK));
  }

  const std::string dir = dir_.File("a-dir");
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  testing_kit::LogCapture logs;
  vxa::CreateHardlinkResponse r = Hardlink(dir, original);
  EXPECT_EQ(-EISDIR, utils::ErrnoFromCommonStatus(r.status));
  // 21 is EISDIR on Linux, and the message carries it negated, like the errno read back from the
  // status.
  EXPECT_EQ("Cannot remove existing link " + dir + ". Errno: -21", r.status.message);
  EXPECT_TRUE(S_ISDIR(LStat(dir).st_mode));
  // Empty because this call did not ask for latencies, unlike the timed calls in the loop.
  EXPECT_TRUE(r.op_latencies.empty());

  const std::string missing = dir_.File("missing");
  r = Hardlink(dir_.File("to-missing"), missing);
  EXPECT_EQ(-ENOENT, utils::ErrnoFromCommonStatus(r.status));
  // A result of 0 from find means the message starts with this text; what follows "Error: " is
  // left open.
  EXPECT_EQ(0u, r.status.message.find("Creating hardlink failed from " + dir_.File("to-missing") +
                                      " to " + missing + " Error: "));
  EXPECT_TRUE(HasLine(logs, google::GLOG_ERROR, "Creating hardlink failed from "));

  // In bulk: every item answered, in order; an empty list is fine.
  vxa::BulkCreateHardlinkRequest bulk;
  vxa::CreateHardlinkRequest one;
  one.source = dir_.File("bulk-1");
  one.destination = original;
  vxa::CreateHardlinkRequest bad = one;
  // Differs from the good item just in the link path, which is the directory, so the refusal comes
  // from what is there and not from the destination.
  bad.source = dir;
  bulk.requests = {one, bad};
  vxa::BulkCreateHardlinkResponse answered;
  handler_->bulkCreateHardlink(answered, bulk);
  EXPECT_EQ(common::StatusCode::OK, answered.status.code);
  ASSERT_EQ(2u, answered.responses.size());
  EXPECT_EQ(common::StatusCode::OK, answered.responses[0].status.code);
  EXPECT_EQ(-EISDIR, utils::ErrnoFromCommonStatus(answered.responses[1].status));
  EXPECT_EQ(5u, LStat(original).st_nlink);  // the original, three cases and bulk-1
  vxa::BulkCreateHardlinkResponse empty;
  handler_->bulkCreateHardlink(empty, vxa::BulkCreateHardlinkRequest());
  EXPECT_EQ(common::StatusCode::OK, empty.status.code);
  EXPECT_TRUE(empty.responses.empty());
}

TEST_F(FilesetRestoreTest, SymlinksReplaceAFileButNotADirectory) {
  const std::string file = dir_.File("was-file");
  ASSERT_TRUE(testing_kit::WriteWholeFile(file, "x"));
  const std::string dir = dir_.File("is-dir");
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));

  // Here source is the path of the link and target is the text stored in it. The target need not
  // exist, which is why the result is inspected with LStat: a stat that followed the link would
  // fail.
  auto item = [](const std::string& source, const std::string& target) {
    vxa::CreateSymlinkRequest r;
    r.source = source;
    r.target = target;
    return r;
  };
  vxa::CreateSymlinkResponse single;
  vxa::CreateSymlinkRequest timed = item(file, "../elsewhere");
  timed.__set_collect_latencies(true);
  handler_->createSymlink(single, timed);
  EXPECT_EQ(common::StatusCode::OK, single.status.code) << single.status.message;
  EXPECT_TRUE(S_ISLNK(LStat(file).st_mode));
  EXPECT_EQ(1u, single.op_latencies.count(vxa::FilesystemOperations::KERNEL_SYMLINK));

  vxa::BulkCreateSymlinkRequest bulk;
  // Asks for verbose logging, so that the handler prints the requests in the "Received " lines
  // searched for below.
  bulk.context.__set_verbose_level(1);
  vxa::CreateSymlinkRequest shared = item(dir_.File("via-share"), "t");
  // The share parameters sit on this one item and not on the bulk request, so local items and a
  // share item are mixed in one call, and each must be answered on its own terms.
  shared.__set_smb_params(Share());
  bulk.requests = {item(dir_.File("new-link"), "t"), item(dir, "t"), shared};
  testing_kit::LogCapture logs;
  vxa::BulkCreateSymlinkResponse response;
  handler_->bulkCreateSymlink(response, bulk);
  EXPECT_EQ(common::StatusCode::OK, response.status.code);
  ASSERT_EQ(3u, response.responses.size());
  EXPECT_EQ(common::StatusCode::OK, response.responses[0].status.code);
  EXPECT_EQ(-EISDIR, utils::ErrnoFromCommonStatus(response.responses[1].status));
  EXPECT_TRUE(S_ISDIR(LStat(dir).st_mode));
  EXPECT_EQ(utils::Status::UNIMPLEMENTED().ToCommonStatus(), response.responses[2].status);
  EXPECT_TRUE(HasLine(logs, google::GLOG_ERROR,
                      "Smb Create Symlink is not implemented for non-internal backup agent"));
  EXPECT_NE(0, ::access(dir_.File("via-share").c_str(), F_OK));
  EXPECT_TRUE(response.responses[0].op_latencies.empty());
  // Guards the loop below: without it, a log with no "Received " line would pass, as no message
  // would have been searched for the text that must stay out of it.
  bool printed = false;
  for (const std::string& m : logs.Messages(google::GLOG_INFO)) {
    if (m.find("Received ") == std::string::npos) continue;
    printed = true;
    EXPECT_EQ(std::string::npos, m.find("s3cret-pw")) << m;
  }
  EXPECT_TRUE(printed);

  vxa::BulkCreateSymlinkResponse empty;
  handler_->bulkCreateSymlink(empty, vxa::BulkCreateSymlinkRequest());
  EXPECT_EQ(common::StatusCode::OK, empty.status.code);
  EXPECT_TRUE(empty.responses.empty());
}

TEST_F(FilesetRestoreTest, ShareRoadIsUnsupportedAndOnlyTheStatRestoreStops) {
  const std::string path = dir_.File("untouched");
  vxa::BulkRestoreRequest restore;
  restore.__set_smb_params(Share());
  vxa::RestoreRequest item;
  item.__set_prepare_write_request(vxa::PrepareWriteRequest());
  item.prepare_write_request.path = path;
  // Three items are the fewest that tell the two behaviours apart when the second call fails: a
  // call that stops there leaves the third untried, while one that goes on answers it. One path
  // can serve for each of them since nothing is to be created.
  restore.requests = {item, item, item};
  vxa::RestoreBulkStatRequest stat;
  stat.__set_smb_params(Share());
  vxa::RestoreStatRequest stat_item;
  stat_item.path = path;
  stat.items = {stat_item, stat_item, stat_item};

  const common::Status unimplemented = utils::Status::UNIMPLEMENTED().ToCommonStatus();
  {
    testing_kit::LogCapture logs;
    vxa::BulkRestoreResponse restored;
    handler_->handleBulkFileRestore(restored, restore);
    vxa::RestoreBulkStatResponse stated;
    handler_->restoreBulkStat(stated, stat);
    // Both calls report OK overall although each item is unimplemented. This error does not stop
    // the stat restore early either, as its three statuses show; a lost host does, as shown
    // further down.
    EXPECT_EQ(common::StatusCode::OK, restored.status.code);
    EXPECT_EQ(common::StatusCode::OK, stated.status.code);
    ASSERT_EQ(3u, restored.responses.size());
    ASSERT_EQ(3u, stated.item_status.size());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(unimplemented, restored.responses[i].status);
      EXPECT_EQ(unimplemented, stated.item_status[i]);
    }
    EXPECT_TRUE(HasLine(logs, google::GLOG_ERROR,
                        "Bulk restore using SMB library is only supported on internal "
                        "backup-agent"));
    EXPECT_TRUE(HasLine(logs, google::GLOG_ERROR,
                        "Stat restore using SMB library is only supported on internal "
                        "backup-agent"));
    // The items are prepare-writes, which would create the file on the local path, so its absence
    // shows that a share request does not fall back to local work.
    EXPECT_NE(0, ::access(path.c_str(), F_OK));
  }

  LostShareHandler lost_restore(helper_);
  vxa::BulkRestoreResponse restored;
  lost_restore.handleBulkFileRestore(restored, restore);
  EXPECT_EQ(common::StatusCode::OK, restored.status.code);
  EXPECT_EQ(3u, restored.responses.size()) << "a bulk restore has no early stop";
  // The lost host stays in the second item's status: the overall status is OK and the third item
  // is still answered.
  EXPECT_EQ(-EHOSTUNREACH, utils::ErrnoFromCommonStatus(restored.responses[1].status));

  // A second handler, so that its share calls are counted from zero; the one above has already
  // gone past its failing call.
  LostShareHandler lost_stat(helper_);
  vxa::RestoreBulkStatResponse stated;
  lost_stat.restoreBulkStat(stated, stat);
  // The first item is answered and put in the list, the second reports the lost host, and the
  // error becomes the status of the whole call. The list therefore holds one entry, and a call
  // count of 2 shows that the third item was not tried.
  EXPECT_EQ(-EHOSTUNREACH, utils::ErrnoFromCommonStatus(stated.status));
  EXPECT_EQ(1u, stated.item_status.size());
  EXPECT_EQ(2, lost_stat.calls);
}

TEST_F(FilesetRestoreTest, JobMarkersLogTheirSnapshotId) {
  for (const std::string id : {"snap-42", ""}) {
    SCOPED_TRACE("id '" + id + "'");
    // Made anew for each id, so the lines searched belong to the four calls of this pass.
    testing_kit::LogCapture logs;
    vxa::BeginFilesetSnapshotJobRequest bs;
    bs.snapshot_id = id;
    vxa::BeginFilesetSnapshotJobResponse bs_r;
    handler_->beginFilesetSnapshot(bs_r, bs);
    vxa::EndFilesetSnapshotJobRequest es;
    es.snapshot_id = id;
    vxa::EndFilesetSnapshotJobResponse es_r;
    handler_->endFilesetSnapshot(es_r, es);
    vxa::BeginFilesetRestoreRequest br;
    br.snapshot_id = id;
    vxa::BeginFilesetRestoreResponse br_r;
    handler_->beginFilesetRestore(br_r, br);
    vxa::EndFilesetRestoreRequest er;
    er.snapshot_id = id;
    vxa::EndFilesetRestoreResponse er_r;
    handler_->endFilesetRestore(er_r, er);
    for (const common::Status* s : {&bs_r.status, &es_r.status, &br_r.status, &er_r.status}) {
      EXPECT_EQ(common::StatusCode::OK, s->code);
    }
    const std::vector<std::string> lines = logs.Messages(google::GLOG_INFO);
    for (const char* text :
         {"Snapshot job started for snapshot id ", "Snapshot job finished for snapshot id ",
          "Restore job started for snapshot id ", "Restore job finished for snapshot id "}) {
      bool found = false;
      for (const std::string& m : lines) {
        const std::string expected = text + id;
        // Compares the end of the line, so any prefix is allowed but nothing may follow the id:
        // "Restore job started for snapshot id snap-42" must close the message. The size test has
        // to come first, because for a shorter message the unsigned subtraction would wrap and
        // compare would throw. The |= keeps an earlier match.
        found |= m.size() >= expected.size() &&
                 m.compare(m.size() - expected.size(), expected.size(), expected) == 0;
      }
      EXPECT_TRUE(found) << text;
    }
  }
}

}  // namespace
