// The result records of the Oracle query channel as the host reads them
// back from the result segment, which the helper's user can write at will.
// The host makes the segments of one statement per result type once, as it
// does for a statement; each input then rewrites the result object's own
// bytes and a block of the segment after it, as a hostile helper could, and
// the host reads the value with GetValue. Only the object and that block
// are rewritten: the segment manager's own records stay as the host made
// them, as its look-up reads them before any check can.
//
// Input: one byte choosing the result type, the bytes of the object, then
// the bytes of the block (up to kBlockSize). An 8-byte word (at an offset
// that is a multiple of 8) whose upper half reads "PTR!" becomes an offset
// pointer to the block plus its lower half (modulo kBlockSize + 64), so
// that vectors and long strings can point into the block, or just past it.
#include <pwd.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "vxa/oracle/channel/shared_memory_allocator.h"

namespace oracle {
namespace {

constexpr size_t kBlockSize = 16384;
constexpr int kSegmentSize = 128 * 1024;
constexpr uint32_t kPointerMark = 0x21525450;  // "PTR!" little-endian

std::string UserName() {
  struct passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

// Writes size bytes of data to dest, turning marked words into pointers to
// block + their lower half.
void Place(char* dest, size_t capacity, const uint8_t* data, size_t size, char* block) {
  std::memset(dest, 0, capacity);
  std::memcpy(dest, data, size < capacity ? size : capacity);
  for (size_t at = 0; at + 8 <= capacity; at += 8) {
    uint64_t word;
    std::memcpy(&word, dest + at, 8);
    if (static_cast<uint32_t>(word >> 32) != kPointerMark) continue;
    const uintptr_t target = reinterpret_cast<uintptr_t>(block) +
                             static_cast<uint32_t>(word) % (kBlockSize + 64);
    const uintptr_t offset = target - reinterpret_cast<uintptr_t>(dest + at);
    std::memcpy(dest + at, &offset, 8);
  }
}

// A number for each statement of this process (one per result type).
int NextStatement() {
  static int n = 0;
  return ++n;
}

// One statement's segments, made as the host makes them, and the helper's
// own mapping of its result segment, through which the input is written.
template <typename T>
struct Statement {
  using Object = typename SharedResult<T>::Object;
  Statement()
      : memory("VlmFuzzOraMem" + std::to_string(getpid()) + "x" + std::to_string(NextStatement()),
               kSegmentSize, UserName()) {
    memory.CreateSharedMemoryObject();
    helper = boost::interprocess::managed_shared_memory(boost::interprocess::open_only,
                                                        memory.name().c_str());
    object = helper.find<Object>((memory.name() + SharedResult<T>::kSuffix).c_str()).first;
    block = static_cast<char*>(helper.allocate(kBlockSize));
  }
  SharedMemoryAllocator<T> memory;
  boost::interprocess::managed_shared_memory helper;
  Object* object = nullptr;
  char* block = nullptr;
};

template <typename T>
void Read(const uint8_t* data, size_t size) {
  using Object = typename Statement<T>::Object;
  static Statement<T> statement;
  if (statement.object == nullptr) return;
  const size_t object_bytes = size < sizeof(Object) ? size : sizeof(Object);
  Place(reinterpret_cast<char*>(statement.object), sizeof(Object), data, object_bytes,
        statement.block);
  Place(statement.block, kBlockSize, data + object_bytes, size - object_bytes, statement.block);
  T value{};
  statement.memory.GetValue(&value);
}

using Reader = void (*)(const uint8_t*, size_t);

const Reader kReaders[] = {
    Read<bool>,
    Read<int>,
    Read<std::string>,
    Read<ParameterDetail>,
    Read<std::vector<long>>,
    Read<std::vector<std::string>>,
    Read<std::vector<vxa::OracleSequenceNumRange>>,
    Read<std::vector<vxa::OracleArchivedLogRange>>,
    Read<std::vector<BackupArchivelogDetail>>,
    Read<std::vector<BackupPieceDetail>>,
    Read<std::vector<DnfsMountDetail>>,
    Read<std::vector<vxa::OracleTablespace>>,
    Read<std::vector<vxa::OracleOnlineRedoLogDetail>>,
    Read<std::vector<vxa::OracleControlfileDetail>>,
    Read<std::vector<vxa::OracleRmanOperationStatus>>,
    Read<std::vector<vxa::OracleDatabaseIncarnationDetail>>,
    Read<std::vector<vxa::OracleDatafileDetail>>,
    Read<std::vector<vxa::OracleDatafileCopyDetail>>,
    Read<std::vector<vxa::OracleRecoveryAreaUsage>>,
    Read<std::vector<vxa::OracleDbaDataFileDetail>>,
    Read<std::vector<vxa::OracleDbaTblSpaceDetail>>,
    Read<std::vector<vxa::OracleAsmDiskGroupDetail>>,
    Read<std::vector<vxa::OracleBackupFileDetail>>,
    Read<std::vector<vxa::OracleRmanBackupJobDetail>>,
    Read<std::vector<vxa::OracleArchivedLogDetail>>,
    Read<std::vector<vxa::OracleBackupSyncIoDetail>>,
    Read<std::vector<vxa::OracleBackupAsyncIoDetail>>,
    Read<std::vector<vxa::OracleInstance>>,
    Read<std::vector<vxa::OracleSessionLongopsDetail>>,
    Read<std::vector<vxa::OracleDatabase>>,
    Read<std::vector<vxa::OracleRmanStatusDetail>>,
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
