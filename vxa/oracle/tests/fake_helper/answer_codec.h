// What the query tests and the fake ora_helper exchange besides the run's
// segments, both in Thrift's binary encoding over a memory buffer:
//
// The answer file (kFakeAnswersPath, written whole by the test): a count,
// then per answer a key, a kind ("value", "error", "sleep", "hostile" or
// "delay") and a payload. The helper looks its run up as "stmt:" + the
// statement, then
// prefix + "@" + SID + "/" + as-user, prefix + "@" + SID, prefix + "/" +
// as-user, then the prefix alone. An answer under the key "*" of kind
// "delay" (payload: milliseconds) makes every query run wait that long
// before it answers. A sleep answer (payload: seconds) sleeps
// and answers nothing; an error answer becomes the run's error text; a
// hostile answer (payload: garbage, lock, swap, loop or stop) turns the
// helper against the host as the fake helper's header describes; a
// value answer is the payload decoded as the result type of the run's
// callback type (Encode below), written into the result segment.
// A run without an answer leaves the result as the host created it.
//
// The run record (kFakeRecordPath, appended to by the helper, one write per
// run): a 4-byte length, then the prefix (the segment name before
// "OraMem"), the result segment's size, the callback type text, the
// as-user, the session mode text, the SID, the home, the statement and the
// environment pairs. The as-user recorded is the user the helper process
// runs as (its real uid's name), not the flag's value.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <thrift/TBase.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "agent_oracle_types.h"
#include "vxa/oracle/channel/oracle_records.h"

namespace oracle {
namespace fake_helper {

constexpr char kFakeDir[] = "/var/log/velmor/fake";
constexpr char kFakeAnswersPath[] = "/var/log/velmor/fake/answers";
constexpr char kFakeRecordPath[] = "/var/log/velmor/fake/record";
// Where a helper that stops itself leaves "<pid> <child pid>".
constexpr char kFakeStopPath[] = "/var/log/velmor/fake/stopped";
// Where a helper that leaves writers behind names them: "<pid> <child pid>
// <pid of the one in a session of its own>".
constexpr char kFakeLingerPath[] = "/var/log/velmor/fake/lingering";

using Proto = apache::thrift::protocol::TBinaryProtocol;
using Buffer = apache::thrift::transport::TMemoryBuffer;

inline void Put(Proto& p, bool v) { p.writeBool(v); }
inline void Put(Proto& p, int32_t v) { p.writeI32(v); }
inline void Put(Proto& p, int64_t v) { p.writeI64(v); }
inline void Put(Proto& p, const std::string& v) { p.writeString(v); }
inline void Get(Proto& p, bool* v) { p.readBool(*v); }
inline void Get(Proto& p, int32_t* v) { p.readI32(*v); }
inline void Get(Proto& p, int64_t* v) { p.readI64(*v); }
inline void Get(Proto& p, std::string* v) { p.readString(*v); }

inline void Put(Proto& p, const BackupPieceDetail& v) {
  Put(p, v.bs_key);
  Put(p, v.bp_key);
  Put(p, v.fname);
}
inline void Get(Proto& p, BackupPieceDetail* v) {
  Get(p, &v->bs_key);
  Get(p, &v->bp_key);
  Get(p, &v->fname);
}
inline void Put(Proto& p, const BackupArchivelogDetail& v) {
  Put(p, v.btype_key);
  Put(p, v.sequence_num);
}
inline void Get(Proto& p, BackupArchivelogDetail* v) {
  Get(p, &v->btype_key);
  Get(p, &v->sequence_num);
}
inline void Put(Proto& p, const DnfsMountDetail& v) {
  Put(p, v.svrname);
  Put(p, v.dirname);
}
inline void Get(Proto& p, DnfsMountDetail* v) {
  Get(p, &v->svrname);
  Get(p, &v->dirname);
}
inline void Put(Proto& p, const ParameterDetail& v) {
  Put(p, v.audit_file_dest);
  Put(p, v.db_recovery_file_dest);
  Put(p, v.db_recovery_file_dest_size);
  Put(p, v.spfile);
  Put(p, v.db_name);
  Put(p, v.db_unique_name);
  Put(p, v.compatible);
  Put(p, v.db_block_size);
  Put(p, v.db_files);
}
inline void Get(Proto& p, ParameterDetail* v) {
  Get(p, &v->audit_file_dest);
  Get(p, &v->db_recovery_file_dest);
  Get(p, &v->db_recovery_file_dest_size);
  Get(p, &v->spfile);
  Get(p, &v->db_name);
  Get(p, &v->db_unique_name);
  Get(p, &v->compatible);
  Get(p, &v->db_block_size);
  Get(p, &v->db_files);
}

// Thrift records of the agent.
template <typename R,
          std::enable_if_t<std::is_base_of<apache::thrift::TBase, R>::value, int> = 0>
void Put(Proto& p, const R& v) {
  v.write(&p);
}
template <typename R,
          std::enable_if_t<std::is_base_of<apache::thrift::TBase, R>::value, int> = 0>
void Get(Proto& p, R* v) {
  v->read(&p);
}

template <typename E>
void Put(Proto& p, const std::vector<E>& v) {
  p.writeI32(static_cast<int32_t>(v.size()));
  for (const E& e : v) Put(p, e);
}
template <typename E>
void Get(Proto& p, std::vector<E>* v) {
  int32_t n = 0;
  p.readI32(n);
  v->clear();
  for (int32_t i = 0; i < n; ++i) {
    E e;
    Get(p, &e);
    v->push_back(std::move(e));
  }
}

template <typename T>
std::string Encode(const T& value) {
  auto buffer = std::make_shared<Buffer>();
  Proto p(buffer);
  Put(p, value);
  return buffer->getBufferAsString();
}

template <typename T>
void Decode(const std::string& bytes, T* value) {
  auto buffer = std::make_shared<Buffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
      static_cast<uint32_t>(bytes.size()), Buffer::COPY);
  Proto p(buffer);
  Get(p, value);
}

struct Answer {
  std::string kind;  // "value", "error", "sleep", "hostile" or "delay"
  std::string payload;
};
using Answers = std::map<std::string, Answer>;

inline std::string EncodeAnswers(const Answers& answers) {
  auto buffer = std::make_shared<Buffer>();
  Proto p(buffer);
  p.writeI32(static_cast<int32_t>(answers.size()));
  for (const auto& a : answers) {
    p.writeString(a.first);
    p.writeString(a.second.kind);
    p.writeString(a.second.payload);
  }
  return buffer->getBufferAsString();
}

inline Answers DecodeAnswers(const std::string& bytes) {
  Answers answers;
  if (bytes.empty()) return answers;
  auto buffer = std::make_shared<Buffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
      static_cast<uint32_t>(bytes.size()), Buffer::COPY);
  Proto p(buffer);
  int32_t n = 0;
  p.readI32(n);
  for (int32_t i = 0; i < n; ++i) {
    std::string key;
    Answer a;
    p.readString(key);
    p.readString(a.kind);
    p.readString(a.payload);
    answers[key] = a;
  }
  return answers;
}

struct RecordedRun {
  std::string prefix;
  int64_t size = 0;
  std::string callback_type;
  std::string as_user;
  std::string mode;
  std::string sid;
  std::string oracle_home;
  std::string statement;
  std::vector<std::pair<std::string, std::string>> env;
};

inline std::string EncodeRun(const RecordedRun& r) {
  auto buffer = std::make_shared<Buffer>();
  Proto p(buffer);
  Put(p, r.prefix);
  Put(p, r.size);
  Put(p, r.callback_type);
  Put(p, r.as_user);
  Put(p, r.mode);
  Put(p, r.sid);
  Put(p, r.oracle_home);
  Put(p, r.statement);
  p.writeI32(static_cast<int32_t>(r.env.size()));
  for (const auto& e : r.env) {
    Put(p, e.first);
    Put(p, e.second);
  }
  const std::string body = buffer->getBufferAsString();
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string out(reinterpret_cast<const char*>(&n), sizeof(n));
  return out + body;
}

// The runs of a whole record file, in order.
inline std::vector<RecordedRun> DecodeRuns(const std::string& bytes) {
  std::vector<RecordedRun> runs;
  size_t at = 0;
  while (at + sizeof(uint32_t) <= bytes.size()) {
    uint32_t n = 0;
    std::memcpy(&n, bytes.data() + at, sizeof(n));
    at += sizeof(n);
    if (at + n > bytes.size()) break;
    auto buffer = std::make_shared<Buffer>(
        reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data() + at)), n, Buffer::COPY);
    at += n;
    Proto p(buffer);
    RecordedRun r;
    Get(p, &r.prefix);
    Get(p, &r.size);
    Get(p, &r.callback_type);
    Get(p, &r.as_user);
    Get(p, &r.mode);
    Get(p, &r.sid);
    Get(p, &r.oracle_home);
    Get(p, &r.statement);
    int32_t pairs = 0;
    p.readI32(pairs);
    for (int32_t i = 0; i < pairs; ++i) {
      std::string k, v;
      Get(p, &k);
      Get(p, &v);
      r.env.emplace_back(k, v);
    }
    runs.push_back(std::move(r));
  }
  return runs;
}

}  // namespace fake_helper
}  // namespace oracle
