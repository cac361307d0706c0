// The readers of the Oracle query channel as the host runs them after the
// helper has ended: on root's private copy of a whole segment, which the
// helper's user can have rewritten at will, the segment manager's own records
// included. For each result type the host makes one statement's segments
// once, as it does for a statement, a stand-in for the helper writes a few
// values (long texts included) through its own mapping, and the host's copy of
// the result segment becomes the template; the same for the string segment
// and its error text. Each input patches a fresh copy of a template and the
// host's reader reads the object at the offset the host recorded when it
// constructed it.
//
// Input: one byte choosing the reader (the 31 result types, then the error
// text), two bytes (little-endian) giving the patch's start in 8-byte words
// (modulo the segment), then the patch, which replaces the copy's bytes from
// there. An 8-byte word of the patched range whose upper half reads "PTR!"
// becomes an offset pointer to the copy's start plus its lower half (modulo
// the segment size + 64), so that vectors and long strings can point
// anywhere in the copy, or just past it.
#include <pwd.h>
#include <unistd.h>

#include <boost/interprocess/managed_shared_memory.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "vxa/oracle/channel/query_names.h"
#include "vxa/oracle/channel/shared_memory_allocator.h"

namespace oracle {
namespace {

namespace bip = boost::interprocess;

constexpr int kSegmentSize = 128 * 1024;
constexpr uint32_t kPointerMark = 0x21525450;  // "PTR!" little-endian

std::string UserName() {
  struct passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

std::string NextName() {
  static int n = 0;
  return "VlmFuzzOraMem" + std::to_string(getpid()) + "x" + std::to_string(++n);
}

const std::string kLongText(200, 't');

// What the stand-in helper writes into each kind of result object.
IpcVoidAllocator Alloc(bip::managed_shared_memory& m) {
  return IpcVoidAllocator(m.get_segment_manager());
}
void Fill(bip::managed_shared_memory&, bool* o) { *o = true; }
void Fill(bip::managed_shared_memory&, int32_t* o) { *o = 7; }
void Fill(bip::managed_shared_memory&, IpcString* o) { *o = kLongText.c_str(); }
void Fill(bip::managed_shared_memory&, IpcVector<int64_t>* o) {
  for (int64_t v : {int64_t{1}, int64_t{-1}, int64_t{1} << 62}) o->push_back(v);
}
void Fill(bip::managed_shared_memory& m, IpcVector<IpcString>* o) {
  o->push_back(IpcString("short", Alloc(m)));
  o->push_back(IpcString(kLongText.c_str(), Alloc(m)));
}
void Fill(bip::managed_shared_memory&, SharedParameterDetail* o) {
  o->audit_file_dest = kLongText.c_str();
  o->spfile = "spfile";
  o->db_files = 200;
}
template <typename Shared>
void Fill(bip::managed_shared_memory& m, IpcVector<Shared>* o) {
  for (int i = 0; i < 3; ++i) o->push_back(Shared(Alloc(m)));
}

// A host-made copy of a segment and where the reader's object lies in it.
struct Template {
  SegmentCopy image;
  size_t offset = 0;
};

template <typename T>
Template MakeResultTemplate() {
  using Object = typename SharedResult<T>::Object;
  Template t;
  SharedMemoryAllocator<T> host(NextName(), kSegmentSize, UserName());
  host.CreateSharedMemoryObject();
  {
    bip::managed_shared_memory helper(bip::open_only, host.name().c_str());
    Object* object = helper.find<Object>((host.name() + SharedResult<T>::kSuffix).c_str()).first;
    if (object != nullptr) Fill(helper, object);
  }
  host.CopyResult(&t.image);
  t.offset = host.result_offset();
  return t;
}

Template MakeErrorTemplate() {
  Template t;
  QuerySegments host(NextName(), kSegmentSize, UserName());
  host.ConstructChannelObjects();
  host.WriteStatement("SELECT NAME FROM V$DATABASE");
  {
    bip::managed_shared_memory helper(bip::open_only,
                                      (host.name() + kStringSegmentSharedMemSuffix).c_str());
    IpcString* error = helper.find<IpcString>((host.name() + kSharedMemErrString).c_str()).first;
    if (error != nullptr) *error = ("ORA-00942: " + kLongText).c_str();
  }
  host.CopyStrings(&t.image);
  t.offset = host.error_offset();
  return t;
}

// A fresh copy of t with the input's patch applied.
SegmentCopy Patched(const Template& t, const uint8_t* data, size_t size) {
  SegmentCopy copy = SegmentCopy::FromBytes(t.image.data(), t.image.size());
  if (copy.size() < 8 || size < 2) return copy;
  const size_t words = copy.size() / 8;
  const size_t start = (static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8) % words * 8;
  data += 2;
  size -= 2;
  const size_t length = std::min(size, copy.size() - start);
  char* base = copy.data();
  std::memcpy(base + start, data, length);
  for (size_t at = start; at + 8 <= start + length; at += 8) {
    uint64_t word;
    std::memcpy(&word, base + at, 8);
    if (static_cast<uint32_t>(word >> 32) != kPointerMark) continue;
    const uint64_t target = static_cast<uint32_t>(word) % (copy.size() + 64);
    const uint64_t offset = target - at;  // relative to the word itself
    std::memcpy(base + at, &offset, 8);
  }
  return copy;
}

template <typename T>
void ReadResultInput(const uint8_t* data, size_t size) {
  static const Template t = MakeResultTemplate<T>();
  if (t.image.size() == 0) return;
  const SegmentCopy copy = Patched(t, data, size);
  T value{};
  ReadResult(copy, t.offset, "result", &value);
}

void ReadErrorInput(const uint8_t* data, size_t size) {
  static const Template t = MakeErrorTemplate();
  if (t.image.size() == 0) return;
  const SegmentCopy copy = Patched(t, data, size);
  std::string text;
  ReadErrorText(copy, t.offset, &text);
}

using Reader = void (*)(const uint8_t*, size_t);

const Reader kReaders[] = {
    ReadResultInput<bool>,
    ReadResultInput<int>,
    ReadResultInput<std::string>,
    ReadResultInput<ParameterDetail>,
    ReadResultInput<std::vector<long>>,
    ReadResultInput<std::vector<std::string>>,
    ReadResultInput<std::vector<vxa::OracleSequenceNumRange>>,
    ReadResultInput<std::vector<vxa::OracleArchivedLogRange>>,
    ReadResultInput<std::vector<BackupArchivelogDetail>>,
    ReadResultInput<std::vector<BackupPieceDetail>>,
    ReadResultInput<std::vector<DnfsMountDetail>>,
    ReadResultInput<std::vector<vxa::OracleTablespace>>,
    ReadResultInput<std::vector<vxa::OracleOnlineRedoLogDetail>>,
    ReadResultInput<std::vector<vxa::OracleControlfileDetail>>,
    ReadResultInput<std::vector<vxa::OracleRmanOperationStatus>>,
    ReadResultInput<std::vector<vxa::OracleDatabaseIncarnationDetail>>,
    ReadResultInput<std::vector<vxa::OracleDatafileDetail>>,
    ReadResultInput<std::vector<vxa::OracleDatafileCopyDetail>>,
    ReadResultInput<std::vector<vxa::OracleRecoveryAreaUsage>>,
    ReadResultInput<std::vector<vxa::OracleDbaDataFileDetail>>,
    ReadResultInput<std::vector<vxa::OracleDbaTblSpaceDetail>>,
    ReadResultInput<std::vector<vxa::OracleAsmDiskGroupDetail>>,
    ReadResultInput<std::vector<vxa::OracleBackupFileDetail>>,
    ReadResultInput<std::vector<vxa::OracleRmanBackupJobDetail>>,
    ReadResultInput<std::vector<vxa::OracleArchivedLogDetail>>,
    ReadResultInput<std::vector<vxa::OracleBackupSyncIoDetail>>,
    ReadResultInput<std::vector<vxa::OracleBackupAsyncIoDetail>>,
    ReadResultInput<std::vector<vxa::OracleInstance>>,
    ReadResultInput<std::vector<vxa::OracleSessionLongopsDetail>>,
    ReadResultInput<std::vector<vxa::OracleDatabase>>,
    ReadResultInput<std::vector<vxa::OracleRmanStatusDetail>>,
    ReadErrorInput,
};

}  // namespace
}  // namespace oracle

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = 3;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  constexpr size_t kTypes = sizeof(oracle::kReaders) / sizeof(oracle::kReaders[0]);
  oracle::kReaders[data[0] % kTypes](data + 1, size - 1);
  return 0;
}
