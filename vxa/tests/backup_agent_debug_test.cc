// Debug dumps and outlines of bulk requests: round trips through dump files,
// private file modes, secrets left out, dump failures that never reach the
// caller, and the outline and one-line formats.
#include "vxa/backup_agent_debug.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "utils/status.h"
#include "utils/tests/log_capture.h"

namespace vxa {
namespace {

using testing_kit::LogCapture;
using testing_kit::TempDir;

// Matches a plain substring, so leading spaces in a needle pin the indentation while the end stays
// open: "  inodes count: 2" would also be found in a line ending in 25.
bool AnyContains(const std::vector<std::string>& lines, const std::string& needle) {
  for (const auto& l : lines) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The messages after the log prefix, which the outline lines share.
std::vector<std::string> Info(const LogCapture& log) { return log.Messages(google::GLOG_INFO); }

// Returns 0 when stat fails, so a file that was not written shows up as a failed mode comparison.
// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

SmbParams Share(const std::string& password) {
  SmbParams smb;
  smb.hostName = "filer";
  smb.exportPoint = "share";
  smb.credentials.username = "alice";
  smb.credentials.password = password;
  return smb;
}

// The two inodes and the one prefix determine the line count expected in the BulkStat outline
// test, and verbose level 1 is what lets the one-line log test see output. The share goes in
// through the Thrift setter, which also marks the optional field as set; a plain assignment would
// leave it out of the serialized bytes.
GetBulkStatRequest StatRequestWithShare() {
  GetBulkStatRequest request;
  request.context.ndc_tag = "job-1";
  request.context.__set_verbose_level(1);
  request.mount_root = "/mnt/a";
  StatRequest inode;
  inode.path = "dir/file";
  request.inodes = {inode, inode};
  request.root_prefixes = {"dir"};
  request.__set_smb_params(Share("hunter2"));
  return request;
}

// Here the share sits inside the read request, not at the top level as in the stat request, so the
// password has to be removed one level deeper. The outline test relies on there being one extent
// with two fingerprints.
BulkReadRequest ReadRequestWithShare() {
  BulkReadRequest request;
  request.context.ndc_tag = "job-2";
  ReadRequest read;
  read.file_path = "/data/f";
  read.__set_compression_type(utils::SDCompType::type(2));
  utils::FileExtentMetadata extent;
  extent.offset = 65536;
  extent.length = 131072;
  extent.__set_fingerprints({std::string(20, 'a'), std::string(20, 'b')});
  read.extents_metadata = {extent};
  read.__set_smb_params(Share("hunter2"));
  request.read_requests = {read};
  return request;
}

TEST(BackupAgentDumpTest, RecordsRoundTripWithoutSecretsInPrivateFiles) {
  TempDir tmp;
  const std::string dir = tmp.File("dumps/nested");
  const std::string base = BackupAgentDebug::getThriftDumpFile(dir);
  // The 11 extra characters are one slash and ten random-looking ones, which the loop below
  // requires to be letters or digits.
  ASSERT_EQ(base.size(), dir.size() + 11);
  EXPECT_EQ(base.substr(0, dir.size() + 1), dir + "/");
  // The cast matters because isalnum is undefined for negative values, and a plain char can be
  // negative.
  for (char c : base.substr(dir.size() + 1)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  // No dump has been written yet, so the directories must come from getThriftDumpFile itself. Both
  // missing levels have to be private, not just the innermost one.
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(tmp.File("dumps")), 0700u);

  const GetBulkStatRequest stat_request = StatRequestWithShare();
  GetBulkStatResponse stat_response;
  stat_response.inodes.resize(1);
  stat_response.inodes[0].path = "dir/file";
  stat_response.inodes[0].stat.__set_real_path("/mnt/a/dir/file");
  stat_response.filesystem_stats.num_files = 3;
  const BulkReadRequest read_request = ReadRequestWithShare();
  BulkReadResponse read_response;
  read_response.read_responses.resize(1);
  utils::FileExtent data;
  data.offset = 65536;
  data.data = std::string(200000, '\x5a');  // larger than one transport event buffer
  data.__set_uncompressed_length(200000);
  read_response.read_responses[0].extents_data = {data};

  // Indexes 0 and 2 are the requests, the two dumps that could carry a password; the final loop
  // picks them by position, so keep this order.
  const std::string paths[] = {base + BackupAgentDebug::kGetBulkStatRequestSuffix,
                               base + BackupAgentDebug::kGetBulkStatResponseSuffix,
                               base + BackupAgentDebug::kBulkReadRequestSuffix,
                               base + BackupAgentDebug::kBulkReadResponseSuffix};
  BackupAgentDebug::dumpGetBulkStatRequest(stat_request, paths[0]);
  BackupAgentDebug::dumpGetBulkStatResponse(stat_response, paths[1]);
  BackupAgentDebug::dumpBulkReadRequest(read_request, paths[2]);
  BackupAgentDebug::dumpBulkReadResponse(read_response, paths[3]);
  for (const std::string& path : paths) EXPECT_EQ(ModeOf(path), 0600u) << path;

  GetBulkStatRequest stat_request_back;
  BackupAgentDebug::decodeGetBulkStatRequest(paths[0], &stat_request_back);
  // The expected value differs from the input in the password alone. Host, export point and user
  // name must survive the round trip, and so must the field's set flag, which clearing the string
  // does not touch.
  GetBulkStatRequest expected_stat = stat_request;
  expected_stat.smb_params.credentials.password.clear();
  EXPECT_EQ(stat_request_back, expected_stat);

  GetBulkStatResponse stat_response_back;
  BackupAgentDebug::decodeGetBulkStatResponse(paths[1], &stat_response_back);
  EXPECT_EQ(stat_response_back, stat_response);

  BulkReadRequest read_request_back;
  BackupAgentDebug::decodeBulkReadRequest(paths[2], &read_request_back);
  BulkReadRequest expected_read = read_request;
  // The password is cleared in the nested read request, where this request type keeps its share.
  expected_read.read_requests[0].smb_params.credentials.password.clear();
  EXPECT_EQ(read_request_back, expected_read);

  BulkReadResponse read_response_back;
  BackupAgentDebug::decodeBulkReadResponse(paths[3], &read_response_back);
  EXPECT_EQ(read_response_back, read_response);

  // No dump holds the password.
  for (const std::string& path : {paths[0], paths[2]}) {
    std::string bytes;
    // Asserted rather than expected: after a failed read the string could be empty, and the search
    // below would then pass without having checked anything.
    ASSERT_TRUE(testing_kit::ReadWholeFile(path, &bytes));
    // Searching the raw bytes also catches a password stored somewhere the decoder would ignore,
    // which comparing the decoded request cannot show.
    EXPECT_EQ(bytes.find("hunter2"), std::string::npos) << path;
  }
}

TEST(BackupAgentDumpTest, UnwritableDirectoryOnlyWarns) {
  TempDir tmp;
  ASSERT_TRUE(testing_kit::WriteWholeFile(tmp.File("plain"), "x"));
  const std::string dir = tmp.File("plain/dumps");  // below a regular file
  LogCapture log;
  // The returned base is still used below, so a failed directory creation must produce a warning
  // and not an exception.
  const std::string base = BackupAgentDebug::getThriftDumpFile(dir);
  EXPECT_TRUE(AnyContains(log.Messages(google::GLOG_WARNING), "Failed to create directory " + dir));
  // Drops the directory warning so that the count at the end covers the two dumps alone.
  log.Clear();
  BackupAgentDebug::dumpBulkReadRequest(ReadRequestWithShare(),
                                        base + BackupAgentDebug::kBulkReadRequestSuffix);
  BackupAgentDebug::dumpGetBulkStatResponse(GetBulkStatResponse(),
                                            base + BackupAgentDebug::kGetBulkStatResponseSuffix);
  // One warning per failed dump. Reaching this line also shows that neither call threw.
  EXPECT_EQ(log.Messages(google::GLOG_WARNING).size(), 2u);
}

TEST(BackupAgentOutlineTest, BulkStat) {
  LogCapture log;
  BackupAgentDebug::logGetBulkStatRequest(StatRequestWithShare());
  EXPECT_EQ(Info(log).size(), 6u);  // root, count, 2 inodes, count, 1 prefix
  EXPECT_TRUE(AnyContains(Info(log), "getBulkStat request for mount_root: /mnt/a"));
  EXPECT_TRUE(AnyContains(Info(log), "  inodes count: 2"));

  GetBulkStatResponse response;
  response.inodes.resize(2);
  response.inodes[0].status.code = common::StatusCode::type(0);
  response.inodes[0].path = "a";
  response.inodes[0].stat.__set_real_path("/r/a");  // 4
  response.inodes[0].stat.__set_link_path("xy");    // 2
  response.inodes[0].stat.acl.linux.__set_cifs_attr("abc");  // 3
  // Two children with 2 + 3 characters give the "2/5" in the expected line.
  response.inodes[0].children = {"c1", "c22"};
  // This inode carries an error status, so the outline must skip it. Its real path has 14
  // characters; if it were counted, the inode total would be 23 and not 9.
  response.inodes[1].status = ::utils::Status::FromGenericExcepshun("gone").ToCommonStatus();
  response.inodes[1].path = "b";
  response.inodes[1].stat.__set_real_path("/r/b-long-path");
  FilesystemVolume volume;
  volume.id = "v1";
  volume.name = "root";
  volume.type = "ext4";
  response.volumes = {volume};
  log.Clear();
  BackupAgentDebug::logGetBulkStatResponse(response);
  const auto lines = Info(log);
  EXPECT_EQ(lines.size(), 12u);
  // The stat size is 4 + 2 + 3 = 9. The cifs attribute is part of that sum, while the separate acl
  // size stays 0.
  EXPECT_TRUE(AnyContains(lines, "    a:/r/a stat size: 9 children count/path/acl size: 2/5/0"));
  EXPECT_FALSE(AnyContains(lines, "    b:"));
  EXPECT_TRUE(AnyContains(lines, "  inodes total size: 9"));
  EXPECT_TRUE(AnyContains(lines, "    v1:root:ext4"));
  // The three volume strings have 2 + 4 + 4 = 10 characters together, so the expected 4 is not the
  // sum of all of them.
  EXPECT_TRUE(AnyContains(lines, "  volumes total size: 4"));
}

TEST(BackupAgentOutlineTest, BulkRead) {
  LogCapture log;
  BackupAgentDebug::logBulkReadRequest(ReadRequestWithShare());
  auto lines = Info(log);
  // Asserted because the checks that follow mean little if the outline has a different shape.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_TRUE(AnyContains(lines, "    path: /data/f"));
  EXPECT_TRUE(AnyContains(lines, "    comp: 2"));
  EXPECT_TRUE(AnyContains(lines, " extents: 1"));
  EXPECT_TRUE(AnyContains(lines, "        fps: 2"));

  // An extent prints four lines, plus one each for uncompressed length and
  // fingerprints when they are set.
  struct Case {
    bool uncompressed, fingerprints;
    size_t lines;
  };
  // The third case sets the uncompressed length without fingerprints, which shows that the two
  // optional lines appear independently of each other.
  for (const Case& c : {Case{false, false, 4}, Case{true, true, 6}, Case{true, false, 5}}) {
    BulkReadResponse response;
    response.read_responses.resize(1);
    utils::FileExtent extent;
    extent.data = "12345";
    if (c.uncompressed) extent.__set_uncompressed_length(9);
    if (c.fingerprints) extent.__set_fingerprints({"f"});
    response.read_responses[0].extents_data = {extent};
    log.Clear();
    BackupAgentDebug::logBulkReadResponse(response);
    lines = Info(log);
    // Three lines belong to the response around its single extent, so the cases expect 7, 9 and 8
    // lines in total.
    EXPECT_EQ(lines.size(), 3 + c.lines);
    // The length comes from the data held, "12345", and stays 5 even where the uncompressed length
    // is set to 9.
    EXPECT_TRUE(AnyContains(lines, "        len: 5"));
  }
}

TEST(BackupAgentOneLineLogTest, RestoreRequestShowsPathsOnly) {
  BulkRestoreRequest request;
  request.context.ndc_tag = "job-3";
  request.__set_smb_params(Share("hunter2"));
  RestoreRequest write;
  write.write_request.file_path = "/restore/w";
  utils::FileExtent extent;
  extent.data = "SECRETDATA";
  write.write_request.extents_data = {extent};
  // The nested request was filled in place, which does not mark it as set, so the flag has to be
  // raised by hand. The same goes for the full restore below.
  write.__isset.write_request = true;
  RestoreRequest full;
  full.restore_full_request.path = "/restore/full";
  full.restore_full_request.extents_data = {extent};
  full.__isset.restore_full_request = true;
  request.requests = {write, full};

  LogCapture log;
  // The verbose level has not been set on this context yet, and that must be enough to keep the
  // log empty.
  BackupAgentDebug::cleanAndPrintBulkRestoreRequest(request);  // not verbose
  EXPECT_TRUE(Info(log).empty());

  request.context.__set_verbose_level(1);
  BackupAgentDebug::cleanAndPrintBulkRestoreRequest(request);
  const auto lines = Info(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Received "), std::string::npos);
  EXPECT_NE(lines[0].find("/restore/w"), std::string::npos);
  EXPECT_NE(lines[0].find("/restore/full"), std::string::npos);
  EXPECT_EQ(lines[0].find("SECRETDATA"), std::string::npos);
  // The host name must be missing too, so this log drops more of the share than its password.
  EXPECT_EQ(lines[0].find("filer"), std::string::npos);
  EXPECT_EQ(lines[0].find("hunter2"), std::string::npos);
}

TEST(BackupAgentOneLineLogTest, PrintDebugRequestPolicies) {
  GetBulkStatRequest request = StatRequestWithShare();
  LogCapture log;
  // With this policy the share stays visible, host name included, and the password alone is
  // expected to go.
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::SmbParamRemovePassword());
  ASSERT_EQ(Info(log).size(), 1u);
  // The type name is implementation-defined, so the expected text is built from the same typeid
  // expression and not from a literal.
  EXPECT_NE(Info(log)[0].find("Received " + std::string(typeid(GetBulkStatRequest).name()) +
                              " request "),
            std::string::npos);
  EXPECT_NE(Info(log)[0].find("filer"), std::string::npos);
  EXPECT_EQ(Info(log)[0].find("hunter2"), std::string::npos);

  // An explicit level of 0 must be as quiet as an unset one, whichever policy is passed.
  request.context.__set_verbose_level(0);
  log.Clear();
  BackupAgentDebug::printDebugRequest(request, BackupAgentDebug::Identity());
  EXPECT_TRUE(Info(log).empty());
}

}  // namespace
}  // namespace vxa
