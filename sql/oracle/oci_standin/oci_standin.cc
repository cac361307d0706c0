// The stand-in OCI's handles and its sixteen functions (see oci_standin.h).
//
// Every handle is a C++ object registered in one process-wide set, so a call
// with a pointer that is not a live handle of the expected type answers
// OCI_INVALID_HANDLE without touching it. Children belong to their
// environment: freeing the environment frees whatever of it is left, and
// freeing a statement frees its define handles and parameter descriptors.
// One mutex serialises all calls.
#include "sql/oracle/oci_standin/oci_standin.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "sql/oracle/oci_standin/fixture.h"

// Answers OCI calls out of a fixture that is loaded when the environment is created, so no
// database takes part. An entry point takes the lock, checks its handles against the live set,
// clears the error handle if it reports through one, appends a line to the record, lets a fault
// replace the call, and only then changes state. Flags on the handles (attached, begun, prepared,
// executed) enforce the order attach, log in, prepare, execute, fetch. OCIStmtExecute copies the
// fixture's entry into the statement, and describing, defining and fetching then work from that
// copy. Failures are left in the OCIError handle, where OCIErrorGet reads them.
#define STANDIN_EXPORT __attribute__((visibility("default")))

using oci_standin::Column;
using oci_standin::Fault;
using oci_standin::Fixture;
using oci_standin::OraError;
using oci_standin::StatementEntry;
using oci_standin::Value;

// The common base must stay polymorphic: FreeHandle, OCIAttrSet and OCIAttrGet choose their branch
// by dynamic_cast, and FreeHandle deletes through this type.
struct Handle {
  explicit Handle(ub4 handle_type, OCIEnv* owner) : type(handle_type), env(owner) {}
  virtual ~Handle() = default;
  // FindAs compares this number and then does a static_cast without a further check, so each
  // derived class must pass the one type that belongs to it.
  ub4 type;
  OCIEnv* env;  // the environment itself for an environment handle
};

// Holds what the calls of one environment share: the fixture, the call counters, the record file
// and the child handles. It is not a member of its own children set, although its env pointer is
// itself.
struct OCIEnv : Handle {
  OCIEnv() : Handle(OCI_HTYPE_ENV, this) {}
  ~OCIEnv() override {
    // This runs for a failed OCIEnvCreate too, where the unique_ptr drops the environment.
    // Descriptor 0 is a valid file, so -1 is the mark for no record.
    if (record_fd >= 0) close(record_fd);
  }
  Fixture fixture;
  // Calls seen so far by function name, which a fault's nth is compared with. The counts belong to
  // this environment, so a second environment starts again from zero.
  std::map<std::string, int64_t> calls;
  int record_fd = -1;
  std::set<Handle*> children;
};

// The message stays here until the next call that is given this handle clears or replaces it.
// Reading it through OCIErrorGet does not use it up.
struct OCIError : Handle {
  explicit OCIError(OCIEnv* owner) : Handle(OCI_HTYPE_ERROR, owner) {}
  bool has_error = false;
  OraError error;
};

struct OCIServer : Handle {
  explicit OCIServer(OCIEnv* owner) : Handle(OCI_HTYPE_SERVER, owner) {}
  // OCISessionBegin requires this flag and OCIServerDetach clears it. OCIStmtExecute looks at the
  // session's begun flag and not at this one.
  bool attached = false;
};

struct OCISession : Handle {
  explicit OCISession(OCIEnv* owner) : Handle(OCI_HTYPE_SESSION, owner) {}
  std::string username;
  std::string password;
  bool begun = false;
};

// Ties a server to a session. Both pointers are borrowed, are filled in by OCIAttrSet, and are
// null until then; the handles themselves belong to the environment.
struct OCISvcCtx : Handle {
  explicit OCISvcCtx(OCIEnv* owner) : Handle(OCI_HTYPE_SVCCTX, owner) {}
  OCIServer* server = nullptr;
  OCISession* session = nullptr;
};

// Remembers where a fetched column goes. The buffer belongs to the caller and is written during
// OCIStmtFetch2, so it has to outlive the fetches and not just the define call.
struct OCIDefine : Handle {
  explicit OCIDefine(OCIEnv* owner) : Handle(OCI_HTYPE_DEFINE, owner) {}
  OCIStmt* stmt = nullptr;
  // Counted from 1, and also the key in the statement's defines map, which FreeHandle uses to take
  // the define out again.
  ub4 position = 0;
  void* valuep = nullptr;
  sb4 value_sz = 0;
  ub2 dty = 0;
};

struct ParamDescriptor : Handle {
  explicit ParamDescriptor(OCIEnv* owner) : Handle(OCI_DTYPE_PARAM, owner) {}
  OCIStmt* stmt = nullptr;
  // A copy, so the descriptor keeps describing the same column when the statement is executed
  // again and its answer is replaced.
  Column column;
};

struct OCIStmt : Handle {
  explicit OCIStmt(OCIEnv* owner) : Handle(OCI_HTYPE_STMT, owner) {}
  bool prepared = false;
  bool executed = false;
  std::string text;
  ub2 stmt_type = 0;
  ub4 prefetch = 1;
  // The fixture entry copied by the last successful execute. Before the first one it has no
  // columns, which is why OCIDefineByPos refuses every position until then.
  StatementEntry answer;
  // Index of the row the next fetch returns. Execute sets it to 0, so running a statement again
  // starts from its first row.
  size_t next_row = 0;
  // Keyed by column position, with at most one define for each. Entries outlast a new prepare or
  // execute and go when the define or the statement is freed.
  std::map<ub4, OCIDefine*> defines;
  std::set<ParamDescriptor*> params;
};

namespace {

std::mutex& Lock() {
  // Allocated once and not deleted, so a call made while the process runs its static destructors
  // still finds a usable mutex. The set in Live is kept the same way.
  static std::mutex* mu = new std::mutex;
  return *mu;
}

std::unordered_set<Handle*>& Live() {
  static auto* live = new std::unordered_set<Handle*>;
  return *live;
}

// The pointer is only looked up here and not dereferenced, so a stale or foreign address gives
// null. The lookup compares addresses of the Handle base, so that is the address a caller must
// have been given. The caller must hold the lock.
Handle* Find(const void* p) {
  if (p == nullptr) return nullptr;
  auto* h = static_cast<Handle*>(const_cast<void*>(p));
  return Live().count(h) ? h : nullptr;
}

template <typename T>
T* FindAs(const void* p, ub4 type) {
  Handle* h = Find(p);
  if (h == nullptr || h->type != type) return nullptr;
  return static_cast<T*>(h);
}

// The typed pointers the layer passes back are the addresses we handed out.
template <typename T>
T* Typed(T* p, ub4 type) {
  return FindAs<T>(static_cast<Handle*>(p), type);
}

// Puts only null or set into the record, since an address would differ from one run to the next
// and make record lines hard to compare.
const char* Ptr(const void* p) { return p == nullptr ? "null" : "set"; }

void Record(OCIEnv* env, const std::string& line) {
  if (env == nullptr || env->record_fd < 0) return;
  // The newline is joined on first so that the line goes out in a single write to a file opened
  // for appending. A failed write is dropped and does not alter the answer of the OCI call.
  std::string out = line + "\n";
  ssize_t ignored = write(env->record_fd, out.data(), out.size());
  (void)ignored;
}

void SetError(OCIError* err, sb4 code, const std::string& message) {
  // Calls that have no error handle pass null, and the error details are then lost while the
  // return code still reaches the caller.
  if (err == nullptr) return;
  err->has_error = true;
  err->error.code = code;
  err->error.message = message;
}

void SetError(OCIError* err, sb4 code) {
  SetError(err, code, oci_standin::DefaultErrorMessage(code));
}

void ClearError(OCIError* err) {
  // Only the flag is reset. The old code and message stay in place but OCIErrorGet answers
  // OCI_NO_DATA without looking at them.
  if (err != nullptr) err->has_error = false;
}

// Counts the call and applies the faults that hit it. Returns true with
// *code set when a fault replaces the call.
bool HitFault(OCIEnv* env, const char* call, OCIError* err, sword* code) {
  // Counted from 1 and before any fault is looked at, so a replaced call counts as well. With nth
  // = 3 the fault hits the third call alone. Calls turned away with OCI_INVALID_HANDLE do not get
  // this far and are not counted.
  int64_t n = ++env->calls[call];
  bool replaced = false;
  for (const Fault& fault : env->fixture.faults) {
    if (fault.call != call || (fault.nth != 0 && fault.nth != n)) continue;
    // The caller holds the global lock during this sleep, so calls from other threads wait too.
    if (fault.sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault.sleep_ms));
    if (fault.abort) std::abort();
    // The first matching fault with a return code decides the result. The loop still goes on, so
    // later matches can add their sleep or abort.
    if (fault.has_return && !replaced) {
      replaced = true;
      *code = fault.return_code;
      // A fault's error is stored only together with its return code. Callers clear the error
      // handle before they come here, so this message survives.
      if (fault.has_error) SetError(err, fault.error.code, fault.error.message);
    }
  }
  return replaced;
}

// Frees a handle with everything that hangs on it and unlinks it from its statement, its
// environment and the live set. Recursion goes from environment to statement to define or
// descriptor and no deeper. The caller must hold the lock and have checked that the handle is
// live.
void FreeHandle(Handle* h) {
  if (auto* stmt = dynamic_cast<OCIStmt*>(h)) {
    std::map<ub4, OCIDefine*> defines;
    // The map is emptied before the loop and each define's back pointer is cleared, so freeing a
    // define does not reach back into the statement and change a container that is being walked.
    // The descriptors below are handled in the same way.
    defines.swap(stmt->defines);
    for (auto& d : defines) {
      d.second->stmt = nullptr;
      FreeHandle(d.second);
    }
    std::set<ParamDescriptor*> params;
    params.swap(stmt->params);
    for (ParamDescriptor* p : params) {
      p->stmt = nullptr;
      FreeHandle(p);
    }
  }
  if (auto* param = dynamic_cast<ParamDescriptor*>(h)) {
    // Reached with a non-null stmt only when the descriptor is freed by itself. The statement must
    // forget it, or it would free the same descriptor a second time later.
    if (param->stmt != nullptr) param->stmt->params.erase(param);
  }
  if (auto* define = dynamic_cast<OCIDefine*>(h)) {
    if (define->stmt != nullptr) define->stmt->defines.erase(define->position);
  }
  if (auto* env = dynamic_cast<OCIEnv*>(h)) {
    // Statements first: they free their own defines and descriptors.
    std::vector<Handle*> rest(env->children.begin(), env->children.end());
    for (Handle* c : rest) {
      if (c->type == OCI_HTYPE_STMT && env->children.count(c)) FreeHandle(c);
    }
    // The list is read afresh because the freed statements have also removed their defines and
    // descriptors from children. A copy is needed in any case, since each FreeHandle erases from
    // the set.
    rest.assign(env->children.begin(), env->children.end());
    for (Handle* c : rest) FreeHandle(c);
  } else if (h->env != nullptr) {
    // Skipped for an environment, which is not among its own children.
    h->env->children.erase(h);
  }
  // The address must leave the live set before the memory goes. Otherwise Find would accept a
  // deleted handle, or a later object at the same address.
  Live().erase(h);
  delete h;
}

// Creates a handle and enters it in both sets: children, so that it is freed with the environment,
// and the live set, without which every later call would answer OCI_INVALID_HANDLE for it.
template <typename T>
T* NewChild(OCIEnv* env) {
  T* h = new T(env);
  env->children.insert(h);
  Live().insert(h);
  return h;
}

std::string UserName(uid_t uid) {
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr) {
    return result->pw_name;
  }
  // A uid with no passwd entry, or a failed lookup, is given as its number, so uid 1234 becomes
  // the user name "1234".
  return std::to_string(uid);
}

// Describes the process as it is at login: real and effective ids, supplementary groups and the
// Oracle variables that are set. This lets a reader of the record see which identity and
// environment the login ran under.
std::string SessionLine(const std::string& user, ub4 cred, ub4 mode) {
  std::string line = "session user=" + user + " cred=" + std::to_string(cred) +
                     " mode=" + std::to_string(mode) + " uid=" + std::to_string(getuid()) +
                     " euid=" + std::to_string(geteuid()) + " gid=" + std::to_string(getgid()) +
                     " egid=" + std::to_string(getegid()) + " groups=";
  int n = getgroups(0, nullptr);
  std::vector<gid_t> groups(n > 0 ? static_cast<size_t>(n) : 0);
  // The first getgroups call only asks for the count. If the second one fails, n becomes -1 and
  // the loop below adds nothing.
  if (n > 0) n = getgroups(n, groups.data());
  for (int i = 0; i < n; ++i) line += (i ? "," : "") + std::to_string(groups[i]);
  for (const char* name : {"ORACLE_SID", "ORACLE_HOME", "ORA_SDTZ"}) {
    const char* value = getenv(name);
    if (value != nullptr) line += std::string(" ") + name + "=" + value;
  }
  return line;
}

// ---- Fetch conversions ------------------------------------------------------

bool HexDigit(char c, int* v) {
  if (c >= '0' && c <= '9')
    *v = c - '0';
  else if (c >= 'a' && c <= 'f')
    *v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    *v = c - 'A' + 10;
  else
    return false;
  return true;
}

// Gives the raw bytes for the binary types. Text made up wholly of hex digit pairs is decoded, so
// "4A4B" becomes the two bytes 0x4A 0x4B. An odd length or one other character makes the whole
// text count as literal bytes, so "4A4" stays three characters. Kinds other than text give no
// bytes.
std::string ValueBytes(const Value& v) {
  if (v.kind != Value::kText) return std::string();
  std::string out;
  if (v.text.size() % 2 == 0) {
    for (size_t i = 0; i < v.text.size(); i += 2) {
      int hi, lo;
      if (!HexDigit(v.text[i], &hi) || !HexDigit(v.text[i + 1], &lo)) return v.text;
      out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
  }
  return v.text;
}

std::string ValueText(const Value& v) {
  switch (v.kind) {
    case Value::kInteger:
    case Value::kBool:
      return std::to_string(v.integer);
    case Value::kDouble: {
      char buf[64];
      // Fifteen significant digits keep decimal fractions in their short form, so 0.1 prints as
      // 0.1 and not with trailing binary noise.
      std::snprintf(buf, sizeof(buf), "%.15g", v.number);
      return buf;
    }
    case Value::kText:
      return v.text;
    case Value::kNull:
      break;
  }
  return std::string();
}

// Text is parsed up to the first character that does not fit, and gives 0 if no number is found.
// The other kinds are read from the number field, integers and booleans included; the integer
// field is not looked at.
double ValueDouble(const Value& v) {
  if (v.kind == Value::kText) return std::strtod(v.text.c_str(), nullptr);
  return v.number;
}

int64_t ValueInteger(const Value& v) {
  if (v.kind == Value::kText) return std::strtoll(v.text.c_str(), nullptr, 10);
  // Rounds to nearest with halves away from zero, so 2.5 gives 3 and -2.5 gives -3. Text, in
  // contrast, is cut at the first non-digit, so "12.9" gives 12.
  if (v.kind == Value::kDouble) return static_cast<int64_t>(std::llround(v.number));
  return v.integer;
}

template <typename T>
void Put(void* dst, sb4 size, T value) {
  // memcpy is used because the caller's buffer need not be aligned for T. Nothing is written when
  // the buffer is smaller than the value.
  if (size >= static_cast<sb4>(sizeof(T))) std::memcpy(dst, &value, sizeof(T));
}

// Writes a length in host byte order and then the bytes. The prefix must be 2 or 4 and counts
// towards size: with size 10 and prefix 4, a value of 20 bytes is stored as length 6 and its first
// 6 bytes. The length always tells what was stored, and the cut itself is not reported.
void PutLengthPrefixed(void* dst, sb4 size, const std::string& bytes, size_t prefix) {
  if (size < static_cast<sb4>(prefix)) return;
  size_t n = std::min(bytes.size(), static_cast<size_t>(size) - prefix);
  if (prefix == 2) {
    ub2 len = static_cast<ub2>(n);
    std::memcpy(dst, &len, 2);
  } else {
    sb4 len = static_cast<sb4>(n);
    std::memcpy(dst, &len, 4);
  }
  std::memcpy(static_cast<char*>(dst) + prefix, bytes.data(), n);
}

// Writes one value into a define's buffer; returns false when it was cut.
bool WriteValue(const OCIDefine& d, const Value& v) {
  // The define's external type picks the conversion and value_sz its width. Only the raw binary
  // and the terminated string cases can return false; the numeric and length-prefixed ones return
  // true whatever happened to the value.
  switch (d.dty) {
    case SQLT_INT:
      switch (d.value_sz) {
        case 1:
          // Narrowing keeps the low bits and reports nothing, so 300 stored in one byte reads back
          // as 44.
          Put<int8_t>(d.valuep, d.value_sz, static_cast<int8_t>(ValueInteger(v)));
          break;
        case 2:
          Put<int16_t>(d.valuep, d.value_sz, static_cast<int16_t>(ValueInteger(v)));
          break;
        case 4:
          Put<int32_t>(d.valuep, d.value_sz, static_cast<int32_t>(ValueInteger(v)));
          break;
        case 8:
          Put<int64_t>(d.valuep, d.value_sz, ValueInteger(v));
          break;
        default:
          // Any other width leaves the caller's buffer as it was, and the fetch still counts the
          // column as written.
          break;
      }
      return true;
    case SQLT_UIN:
      switch (d.value_sz) {
        case 1:
          Put<uint8_t>(d.valuep, d.value_sz, static_cast<uint8_t>(ValueInteger(v)));
          break;
        case 2:
          Put<uint16_t>(d.valuep, d.value_sz, static_cast<uint16_t>(ValueInteger(v)));
          break;
        case 4:
          Put<uint32_t>(d.valuep, d.value_sz, static_cast<uint32_t>(ValueInteger(v)));
          break;
        case 8:
          Put<uint64_t>(d.valuep, d.value_sz, static_cast<uint64_t>(ValueInteger(v)));
          break;
        default:
          break;
      }
      return true;
    case SQLT_FLT:
    case SQLT_BFLOAT:
    case SQLT_BDOUBLE:
      if (d.value_sz == 4) Put<float>(d.valuep, d.value_sz, static_cast<float>(ValueDouble(v)));
      if (d.value_sz == 8) Put<double>(d.valuep, d.value_sz, ValueDouble(v));
      return true;
    case SQLT_BIN:
    case SQLT_LBI: {
      std::string bytes = ValueBytes(v);
      // Raw bytes get neither a terminator nor a length. A negative size counts as 0, which keeps
      // the conversion to size_t from turning it into a huge one.
      size_t n = std::min(bytes.size(), static_cast<size_t>(std::max<sb4>(d.value_sz, 0)));
      std::memcpy(d.valuep, bytes.data(), n);
      return n == bytes.size();
    }
    case SQLT_VBI:
      PutLengthPrefixed(d.valuep, d.value_sz, ValueBytes(v), 2);
      return true;
    case SQLT_LVB:
      PutLengthPrefixed(d.valuep, d.value_sz, ValueBytes(v), 4);
      return true;
    case SQLT_LVC:
      PutLengthPrefixed(d.valuep, d.value_sz, ValueText(v), 4);
      return true;
    default: {
      if (d.value_sz <= 0) return false;
      std::string text = ValueText(v);
      // One byte is kept for the terminator. With value_sz 5, "abcdef" is stored as "abcd" plus
      // the zero byte and reported as cut, while "abcd" fits exactly.
      size_t n = std::min(text.size(), static_cast<size_t>(d.value_sz) - 1);
      std::memcpy(d.valuep, text.data(), n);
      static_cast<char*>(d.valuep)[n] = '\0';
      return n == text.size();
    }
  }
}

}  // namespace

extern "C" {

STANDIN_EXPORT sword OCIErrorGet(void* hndlp, ub4 recordno, text* sqlstate, sb4* errcodep,
                                 text* bufp, ub4 bufsiz, ub4 type) {
  std::lock_guard<std::mutex> lock(Lock());
  auto* err = FindAs<OCIError>(hndlp, OCI_HTYPE_ERROR);
  if (err == nullptr || type != OCI_HTYPE_ERROR) return OCI_INVALID_HANDLE;
  Record(err->env, "call OCIErrorGet rec=" + std::to_string(recordno) +
                       " sqlstate=" + Ptr(sqlstate) + " size=" + std::to_string(bufsiz) +
                       " htype=" + std::to_string(type));
  sword code = 0;
  // No error handle is passed on, so a fault on this call cannot overwrite the very error that is
  // being read.
  if (HitFault(err->env, "OCIErrorGet", nullptr, &code)) return code;
  // At most one error is kept for a handle, so asking for record 2 ends the usual loop over
  // records.
  if (!err->has_error || recordno != 1) return OCI_NO_DATA;
  if (errcodep != nullptr) *errcodep = err->error.code;
  if (bufp != nullptr && bufsiz > 0) {
    // Reserves a byte for the terminator, so a long message is shortened without any sign of it in
    // the return code.
    size_t n = std::min<size_t>(err->error.message.size(), bufsiz - 1);
    std::memcpy(bufp, err->error.message.data(), n);
    bufp[n] = '\0';
  }
  return OCI_SUCCESS;
}

STANDIN_EXPORT sword OCISessionEnd(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp, ub4 mode) {
  std::lock_guard<std::mutex> lock(Lock());
  auto* svc = Typed(svchp, OCI_HTYPE_SVCCTX);
  auto* err = Typed(errhp, OCI_HTYPE_ERROR);
  auto* session = Typed(usrhp, OCI_HTYPE_SESSION);
  if (svc == nullptr || err == nullptr || session == nullptr) return OCI_INVALID_HANDLE;
  ClearError(err);
  Record(svc->env, "call OCISessionEnd mode=" + std::to_string(mode));
  sword code = 0;
  if (HitFault(svc->env, "OCISessionEnd", err, &code)) return code;
  if (!session->begun) {
    SetError(err, 1012, "ORA-01012: not logged on");
    return OCI_ERROR;
  }
  // The handle stays live and keeps its user name and password. To run statements with it again,
  // the session must be begun anew and set on the service context again, since the next line
  // unlinks it there.
  session->begun = false;
  if (svc->session == session) svc->session = nullptr;
  return OCI_SUCCESS;
}

STANDIN_EXPORT sword OCIHandleFree(void* hndlp, ub4 type) {
  std::lock_guard<std::mutex> lock(Lock());
  Handle* h = Find(hndlp);
  // Parameter descriptors share the handle registry but are released through OCIDescriptorFree, so
  // they are refused here.
  if (h == nullptr || h->type != type || type == OCI_DTYPE_PARAM) return OCI_INVALID_HANDLE;
  Record(h->env, "call OCIHandleFree type=" + std::to_string(type));
  sword code = 0;
  // A fault that replaces the call leaves the handle live and still owned by its environment.
  if (HitFault(h->env, "OCIHandleFree", nullptr, &code)) return code;
  FreeHandle(h);
  return OCI_SUCCESS;
}

STANDIN_EXPORT sword OCIServerDetach(OCIServer* srvhp, OCIError* errhp, ub4 mode) {
  std::lock_guard<std::mutex> lock(Lock());
  auto* server = Typed(srvhp, OCI_HTYPE_SERVER);
  auto* err = Typed(errhp, OCI_HTYPE_ERROR);
  if (server == nullptr || err == nullptr) return OCI_INVALID_HANDLE;
  ClearError(err);
  Record(server->env, "call OCIServerDetach mode=" + std::to_string(mode));
  sword code = 0;
  if (HitFault(server->env, "OCIServerDetach", err, &code)) return code;
  if (!server->attached) {
    SetError(err, 3114, "ORA-03114: not connected to ORACLE");
    return OCI_ERROR;
  }
  server->attached = false;
  return OCI_SUCCESS;
}

STANDIN_EXPORT sword OCIStmtFetch2(OCIStmt* stmtp, OCIError* errhp, ub4 nrows, ub2 orientation,
                                   sb4 fetch_offset, ub4 mode) {
  std::lock_guard<std::mutex> lock(Lock());
  auto* stmt = Typed(stmtp, OCI_HTYPE_STMT);
  auto* err = Typed(errhp, OCI_HTYPE_ERROR);
  if (stmt == nullptr || err == nullptr) return OCI_INVALID_HANDLE;
  ClearError(err);
  Record(stmt->env, "call OCIStmtFetch2 nrows=" + std::to_string(nrows) + " orient=" +
                        std::to_string(orientation) + " offset=" + std::to_string(fetch_offset) +
                        " mode=" + std::to_string(mode));
  sword code = 0;
  if (HitFault(stmt->env, "OCIStmtFetch2", err, &code)) return code;
  if (!stmt->executed || stmt->stmt_type != OCI_STMT_SELECT) {
    SetError(err, 1002, "ORA-01002: fetch out of sequence");
    return OCI_ERROR;
  }
  // Zero is refused as well as larger counts. Orientation and offset are only recorded, and rows
  // are handed out strictly forwards.
  if (nrows != 1) {
    SetError(err, 24381, "ORA-24381: the stand-in fetches one row per call");
    return OCI_ERROR;
  }
  // With three rows, the fourth fetch and each one after it until the next execute give
  // OCI_NO_DATA.
  if (stmt->next_row >= stmt->answer.rows.size()) {
    SetError(err, 1403, "ORA-01403: no data found");
    return OCI_NO_DATA;
  }
  // The row is consumed before its values are converted, so a fetch that ends in the null or
  // truncation result below is not repeated by the next call.
  const std::vector<Value>& row = stmt->answer.rows[stmt->next_row++];
  bool null_seen = false, cut = false;
  for (const auto& entry : stmt->defines) {
    const OCIDefine& d = *entry.second;
    // Cannot wrap below zero, because OCIDefineByPos refuses position 0.
    size_t index = d.position - 1;
    // A row shorter than the column list counts as null in its missing places. The loop goes on
    // after a null, so the other defined columns are still written.
    if (index >= row.size() || row[index].kind == Value::kNull) {
      null_seen = true;
      continue;
    }
    if (!WriteValue(d, row[index])) cut = true;
  }
  // Checked before truncation, so a row with both a null and a cut value reports ORA-01405. A null
  // column that has no define does not count.
  if (null_seen) {
    SetError(err, 1405);
    return OCI_ERROR;
  }
  if (cut) {
    SetError(err, 1406, "ORA-01406: fetched column value was truncated");
    return OCI_SUCCESS_WITH_INFO;
  }
  return OCI_SUCCESS;
}

STANDIN_EXPORT sword OCIEnvCreate(OCIEnv** envp, ub4 mode, void* ctxp,
                                  void* (*malocfp)(void* ctxp, size_t size),
                                  void* (*ralocfp)(void* ctxp, void* memptr, size_t newsize),
                                  void (*mfreefp)(void* ctxp, void* memptr), size_t xtramem_sz,
                                  void** usrmempp) {
  std::lock_guard<std::mutex> lock(Lock());
  if (envp == nullptr) return OCI_INVALID_HANDLE;
  // Owned by the unique_ptr until the very end, so each early return frees the environment and
  // closes its record file, and *envp is not touched.
  std::unique_ptr<OCIEnv> env(new OCIEnv);
  const char* record = getenv("VLM_OCI_STANDIN_RECORD");
  if (record != nullptr && *record != '\0') {
    // Opened before the fixture is read, so the call is on record even if the fixture turns out to
    // be unusable. If the open fails, Record simply writes nothing.
    env->record_fd = open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  Record(env.get(), "call OCIEnvCreate mode=" + std::to_string(mode) + " ctx=" + Ptr(ctxp) +
                        " callbacks=" + Ptr(reinterpret_cast<void*>(malocfp)) + "," +
                        Ptr(reinterpret_cast<void*>(ralocfp)) + "," +
                        Ptr(reinterpret_cast<void*>(mfreefp)) +
                        " xtramem=" + std::to_string(xtramem_sz) + " usrmem=" + Ptr(usrmempp));
  const char* fixture = getenv("VLM_OCI_STANDIN_FIXTURE");
  // Only an unset variable leads to the fixed path. A variable set to an empty value turns both
  // sources off, and the environment then has no logins list, no statements and no faults.
  if (fixture == nullptr && access(oci_standin::kFixedFixturePath, F_OK) == 0) {
    fixture = oci_standin::kFixedFixturePath;
  }
  if (fixture != nullptr && *fixture != '\0') {
    std::string error;
    if (!oci_standin::LoadFixture(fixture, &env->fixture, &error)) {
      // No error handle can exist yet, so stderr is the only place for the reason.
      std::fprintf(stderr, "OCI stand-in: %s\n", error.c_str());
      return OCI_ERROR;
    }
  }
  sword code = 0;
  // The counter is new with this environment, so n is 1 here every time, and a fault on
  // OCIEnvCreate takes effect only with nth 0 or 1.
  if (HitFault(env.get(), "OCIEnvCreate", nullptr, &code)) return code;
  Live().insert(env.get());
  *envp = env.release();
  return OCI_SUCCESS;
}

STANDIN_EXPORT sword OCIHandleAlloc(const void* parenth, void** hndlpp, ub4 type, size_t xtramem_sz,
                                    void** usrmempp) {
  std::lock_guard<std::mutex> lock(Lock());
  auto* env = FindAs<OCIEnv>(parenth, OCI_HTYPE_ENV);
  if (env == nullptr || hndlpp == nullptr) return OCI_INVALID_HANDLE;
  Record(env, "call OCIHandleAlloc type=" + std::to_string(type) +
                  " xtramem=" + std::to_string(xtramem_sz) + " usrmem=" + Ptr(usrmempp));
  sword code = 0;
  if (HitFault(env, "OCIHandleAlloc", nullptr, &code)) return code;
  Handle* h = nullptr;
  switch (type) {
    case OCI_HTYPE_ERROR:
      h = NewChild<OCIError>(env);
      break;
    case OCI_HTYPE_SERVER:
      h = NewChild<OCIServer>(env);
      break;
    case OCI_HTYPE_SVCCTX:
      h = NewChild<OCISvcCtx>(env);
      break;
    case OCI_HTYPE_SESSION:
      h = NewChild<OCISession>(env);
      break;
    case OCI_HTYPE_STMT:
      h = NewChild<OCIStmt>(env);
      break;
    default:
      // Defines and parameter descriptors are not allocated here; OCIDefineByPos and OCIParamGet
      // create them, tied to their statement.
      return OCI_INVALID_HANDLE;
  }
  *hndlpp = h;
  return OCI_SUCCESS;
}

STANDIN_EXPORT sword OCIServerAttach(OCIServer* srvhp, OCIError* errhp, const text* dblink,
                                     sb4 dblink_len, ub4 mode) {
  std::lock_guard<std::mutex> lock(Lock());
  auto* server = Typed(srvhp, OCI_HTYPE_SERVER);
  auto* err = Typed(errhp, OCI_HTYPE_ERROR);
  if (server == nullptr || err == nullptr) return OCI_INVALID_HANDLE;
  ClearError(err);
  std::string link = dblink == nullptr
                         ? "null"
                         : "'" +
                               std::string(reinterpret_cast<const char*>(dblink),
                                           static_cast<size_t>(std::max<sb4>(dblink_len, 0))) +
                               "'";
  Record(server->env, "call OCIServerAttach dblink=" + link + " len=" + std::to_string(dblink_len) +
                          " mode=" + std::to_string(mode));
  sword code = 0;
  if (HitFault(server->env, "OCIServerAttach", err, &code)) return code;
  server->attached = true;
  return OCI_SUCCESS;
}

STANDIN_EXPORT sword OCIAttrSet(void* trgthndlp, ub4 trghndltyp, void* attributep, ub4 size,
                                ub4 attrtype, OCIError* errhp) {
  std::lock_guard<std::mutex> lock(Lock());
  Handle* target = Find(trgthndlp);
  auto* err = Typed(errhp, OCI_HTYPE_ERROR);
  if (target == nullptr || target->type != trghndltyp || err == nullptr) {
    return OCI_INVALID_HANDLE;
  }
  ClearError(err);
  std::string line = "call OCIAttrSet htype=" + std::to_string(trghndltyp) +
                     " attr=" + std::to_string(attrtype) + " size=" + std::to_string(size);
  // The user name is the only value written out. For any other attribute, the password included,
  // the record shows its size and whether a pointer was given.
  if (trghndltyp == OCI_HTYPE_SESSION && attrtype == OCI_ATTR_USERNAME && attributep != nullptr) {
    line += " value='" + std::string(static_cast<const char*>(attributep), size) + "'";
  } else {
    line += std::string(" value=") + Ptr(attributep);
  }
  Record(target->env, line);
  sword code = 0;
  if (HitFault(target->env, "OCIAttrSet", err, &code)) return code;
  auto text_of = [&]() {
    // The value is size bytes long and need not end in a zero byte.
    return attributep == nullptr ? std::string()
                                 : std::string(static_cast<const char*>(attributep), size);
  };
  if (auto* svc = dynamic_cast<OCISvcCtx*>(target)) {
    if (attrtype == OCI_ATTR_SERVER) {
      // A pointer that is not a live server handle is stored as null and falls through to
      // ORA-24315, so a failed set also drops the server that was there before. The session
      // attribute works the same way.
      svc->server = Typed(static_cast<OCIServer*>(attributep), OCI_HTYPE_SERVER);
      if (svc->server != nullptr) return OCI_SUCCESS;
    } else if (attrtype == OCI_ATTR_SESSION) {
      svc->session = Typed(static_cast<OCISession*>(attributep), OCI_HTYPE_SESSION);
      if (svc->session != nullptr) return OCI_SUCCESS;
    }
  } else if (auto* session = dynamic_cast<OCISession*>(target)) {
    if (attrtype == OCI_ATTR_USERNAME) {
      session->username = text_of();
      return OCI_SUCCESS;
    }
    if (attrtype == OCI_ATTR_PASSWORD) {
      session->password = text_of();
      return OCI_SUCCESS;
    }
  } else if (auto* stmt = dynamic_cast<OCIStmt*>(target)) {
    if (attrtype == OCI_ATTR_PREFETCH_ROWS && attributep != nullptr) {
      // Reads a whole ub4 whatever size says. The number is only kept for OCIAttrGet to return, as
      // each fetch hands out one row regardless.
      std::memcpy(&stmt->prefetch, attributep, sizeof(ub4));
      return OCI_SUCCESS;
    }
  }
  SetError(err, 24315, "ORA-24315: illegal attribute type");
  return OCI_ERROR;
}

STANDIN_EXPORT sword OCIAttrGet(const void* trgthndlp, ub4 trghndltyp, void* attributep, ub4* sizep,
                                ub4 attrtype, OCIError* errhp) {
  std::lock_guard<std::mutex> lock(Lock());
  Handle* target = Find(trgthndlp);
  auto* err = Typed(errhp, OCI_HTYPE_ERROR);
  if (target == nullptr || target->type != trghndltyp || err == nullptr || attributep == nullptr) {
    return OCI_INVALID_HANDLE;
  }
  ClearError(err);
  Record(target->env, "call OCIAttrGet htype=" + std::to_string(trghndltyp) +
                          " attr=" + std::to_string(attrtype) + " sizep=" + Ptr(sizep));
  sword code = 0;
  if (HitFault(target->env, "OCIAttrGet", err, &code)) return code;
  if (auto* stmt = dynamic_cast<OCIStmt*>(target)) {
    if (attrtype == OCI_ATTR_STMT_TYPE) {
      // The attribute decides how many bytes are written, and attributep must have room for them:
      // two for the statement type, four for the counts, one for the null flag and the scale.
      // memcpy avoids assuming any alignment.
      std::memcpy(attributep, &stmt->stmt_type, sizeof(ub2));
      return OCI_SUCCESS;
    }
    if (attrtype == OCI_ATTR_PARAM_COUNT) {
      // Zero until the statement has been executed, since the columns come from the copied answer.
      ub4 count = stmt->executed ? static_cast<ub4>(stmt->answer.columns.size()) : 0;
      std::memcpy(attributep, &count, sizeof(ub4));
      return OCI_SUCCESS;
    }
    if (attrtype == OCI_ATTR_PREFETCH_ROWS) {
      std::memcpy(attributep, &stmt->prefetch, sizeof(ub4));
      return OCI_SUCCESS;
    }
  } else if (auto* param = dynamic_cast<ParamDescriptor*>(target)) {
    const Column& c = param->column;
    ub1 nullable = c.nullable ? 1 : 0;
    switch (attrtype) {
      case OCI_ATTR_DATA_TYPE:
        std::memcpy(attributep, &c.type, sizeof(ub2));
        return OCI_SUCCESS;
      case OCI_ATTR_DATA_SIZE:
        std::memcpy(attributep, &c.size, sizeof(ub2));
        return OCI_SUCCESS;
      case OCI_ATTR_IS_NULL:
        std::memcpy(attributep, &nullable, sizeof(ub1));
        return OCI_SUCCESS;
      case OCI_ATTR_PRECISION:
        std::memcpy(attributep, &c.precision, sizeof(sb2));
        return OCI_SUCCESS;
      case OCI_ATTR_SCALE:
        std::memcpy(attributep, &c.scale, sizeof(sb1));
        return OCI_SUCCESS;
      case OCI_ATTR_NAME: {
        const text* name = reinterpret_cast<const text*>(c.name.c_str());
        // Hands out a pointer into the descriptor's own string and not a copy, so the caller must
        // finish with the name before the descriptor or its statement is freed.
        std::memcpy(attributep, &name, sizeof(name));
        if (sizep != nullptr) *sizep = static_cast<ub4>(c.name.size());
        return OCI_SUCCESS;
      }
      default:
        break;
    }
  }
  SetError(err, 24315, "ORA-24315: illegal attribute type");
  return OCI_ERROR;
}

STANDIN_EXPORT sword OCISessionBegin(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp,
                                     ub4 credt, ub4 mode) {
  std::lock_guard<std::mutex> lock(Lock());
  auto* svc = Typed(svchp, OCI_HTYPE_SVCCTX);
  auto* err = Typed(errhp, OCI_HTYPE_ERROR);
  auto* session = Typed(usrhp, OCI_HTYPE_SESSION);
  if (svc == nullptr || err == nullptr || session == nullptr) return OCI_INVALID_HANDLE;
  ClearError(err);
  Record(svc->env,
         "call OCISessionBegin cred=" + std::to_string(credt) + " mode=" + std::to_string(mode));
  sword code = 0;
  if (HitFault(svc->env, "OCISessionBegin", err, &code)) return code;
  if (svc->server == nullptr || !svc->server->attached) {
    SetError(err, 3114, "ORA-03114: not connected to ORACLE");
    return OCI_ERROR;
  }
  // External credentials ignore the session's user name and use the account of the effective uid,
  // so a program that changes its effective user logs in as that user.
  std::string user = credt == OCI_CRED_EXT ? UserName(geteuid()) : session->username;
  const Fixture& fixture = svc->env->fixture;
  // Without a logins list every user and mode is accepted. A list that is present but has no
  // entries refuses everyone.
  if (fixture.has_logins) {
    // Only the first entry for a user counts, so its modes have to stand together in one entry.
    auto login = std::find_if(fixture.logins.begin(), fixture.logins.end(),
                              [&](const oci_standin::Login& l) { return l.user == user; });
    if (login == fixture.logins.end()) {
      SetError(err, 1017);
      return OCI_ERROR;
    }
    // Modes are compared as whole numbers and not bit by bit, so a login that lists 1 and 2 still
    // refuses 3. An unknown user gets ORA-01017, a known one with another mode ORA-01031.
    if (std::find(login->modes.begin(), login->modes.end(), mode) == login->modes.end()) {
      SetError(err, 1031);
      return OCI_ERROR;
    }
  }
  // Marks the session handle only. OCIStmtExecute goes through svc->session, so the caller also
  // has to set the session on the service context with OCIAttrSet.
  session->begun = true;
  Record(svc->env, SessionLine(user, credt, mode));
  return OCI_SUCCESS;
}

STANDIN_EXPORT sword OCIStmtPrepare(OCIStmt* stmtp, OCIError* errhp, const text* stmt_text,
                                    ub4 stmt_len, ub4 language, ub4 mode) {
  std::lock_guard<std::mutex> lock(Lock());
  auto* stmt = Typed(stmtp, OCI_HTYPE_STMT);
  auto* err = Typed(errhp, OCI_HTYPE_ERROR);
  if (stmt == nullptr || err == nullptr) return OCI_INVALID_HANDLE;
  ClearError(err);
  Record(stmt->env, "call OCIStmtPrepare len=" + std::to_string(stmt_len) +
                        " lang=" + std::to_string(language) + " mode=" + std::to_string(mode));
  sword code = 0;
  if (HitFault(stmt->env, "OCIStmtPrepare", err, &code)) return code;
  if (stmt_text == nullptr && stmt_len > 0) {
    SetError(err, 900, "ORA-00900: invalid SQL statement");
    return OCI_ERROR;
  }
  // The normalised text is the lookup key, so statements that differ only in the layout of their
  // white space find the same entry.
  stmt->text = oci_standin::NormaliseStatement(
      stmt_text == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(stmt_text), stmt_len));
  auto entry = stmt->env->fixture.statements.find(stmt->text);
  // A type given in the fixture wins over the one derived from the first word. A statement with no
  // entry is still prepared, and its absence shows up only at execute.
  stmt->stmt_type = entry != stmt->env->fixture.statements.end() && entry->second.has_type
                        ? entry->second.type
                        : oci_standin::StatementTypeOfText(stmt->text);
  stmt->prepared = true;
  // Fetching and describing are refused again until the new text has been executed.
  stmt->executed = false;
  Record(stmt->env, "prepare " + stmt->text);
  return OCI_SUCCESS;
}

STANDIN_EXPORT sword OCIStmtExecute(OCISvcCtx* svchp, OCIStmt* stmtp, OCIError* errhp, ub4 iters,
                                    ub4 rowoff, const OCISnapshot* snap_in, OCISnapshot* snap_out,
                                    ub4 mode) {
  std::lock_guard<std::mutex> lock(Lock());
  auto* svc = Typed(svchp, OCI_HTYPE_SVCCTX);
  auto* stmt = Typed(stmtp, OCI_HTYPE_STMT);
  auto* err = Typed(errhp, OCI_HTYPE_ERROR);
  if (svc == nullptr || stmt == nullptr || err == nullptr) return OCI_INVALID_HANDLE;
  ClearError(err);
  Record(stmt->env, "call OCIStmtExecute iters=" + std::to_string(iters) +
                        " rowoff=" + std::to_string(rowoff) + " snapshots=" + Ptr(snap_in) + "," +
                        Ptr(snap_out) + " mode=" + std::to_string(mode));
  sword code = 0;
  if (HitFault(stmt->env, "OCIStmtExecute", err, &code)) return code;
  if (!stmt->prepared) {
    SetError(err, 24337, "ORA-24337: statement handle not prepared");
    return OCI_ERROR;
  }
  if (svc->session == nullptr || !svc->session->begun) {
    SetError(err, 1012, "ORA-01012: not logged on");
    return OCI_ERROR;
  }
  // Written only once the statement is prepared and the session is logged on, but before the
  // lookup, so the record also names statements that the fixture does not know.
  Record(stmt->env, "execute iters=" + std::to_string(iters) + " " + stmt->text);
  // A query may be executed with zero iterations, which runs it without fetching. Other statements
  // need at least one.
  if (stmt->stmt_type != OCI_STMT_SELECT && iters == 0) {
    SetError(err, 24333, "ORA-24333: zero iteration count");
    return OCI_ERROR;
  }
  const auto& statements = stmt->env->fixture.statements;
  auto entry = statements.find(stmt->text);
  if (entry == statements.end()) {
    SetError(err, 942);
    return OCI_ERROR;
  }
  if (entry->second.has_error) {
    SetError(err, entry->second.error.code, entry->second.error.message);
    return OCI_ERROR;
  }
  // The copy and the rewind come before the flag is set, so executed is true only with an answer
  // in place. Rows are not delivered here, whatever iters says; that is left to OCIStmtFetch2.
  stmt->answer = entry->second;
  stmt->next_row = 0;
  stmt->executed = true;
  return OCI_SUCCESS;
}

STANDIN_EXPORT sword OCIParamGet(const void* hndlp, ub4 htype, OCIError* errhp, void** parmdpp,
                                 ub4 pos) {
  std::lock_guard<std::mutex> lock(Lock());
  auto* stmt = FindAs<OCIStmt>(hndlp, OCI_HTYPE_STMT);
  auto* err = Typed(errhp, OCI_HTYPE_ERROR);
  if (stmt == nullptr || htype != OCI_HTYPE_STMT || err == nullptr || parmdpp == nullptr) {
    return OCI_INVALID_HANDLE;
  }
  ClearError(err);
  Record(stmt->env,
         "call OCIParamGet htype=" + std::to_string(htype) + " pos=" + std::to_string(pos));
  sword code = 0;
  if (HitFault(stmt->env, "OCIParamGet", err, &code)) return code;
  // Positions count from 1, so with two columns 1 and 2 are valid and read columns[0] and
  // columns[1].
  if (!stmt->executed || pos == 0 || pos > stmt->answer.columns.size()) {
    SetError(err, 24334, "ORA-24334: no descriptor for this position");
    return OCI_ERROR;
  }
  // Each call makes a new descriptor, even for a position asked for before. The caller releases it
  // with OCIDescriptorFree, or it goes when the statement is freed.
  auto* param = NewChild<ParamDescriptor>(stmt->env);
  param->stmt = stmt;
  param->column = stmt->answer.columns[pos - 1];
  stmt->params.insert(param);
  *parmdpp = static_cast<Handle*>(param);
  return OCI_SUCCESS;
}

STANDIN_EXPORT sword OCIDescriptorFree(void* descp, ub4 type) {
  std::lock_guard<std::mutex> lock(Lock());
  // The registered type is what makes the cast valid; the caller's type argument is compared
  // separately and only has to agree.
  auto* param = FindAs<ParamDescriptor>(descp, OCI_DTYPE_PARAM);
  if (param == nullptr || type != OCI_DTYPE_PARAM) return OCI_INVALID_HANDLE;
  Record(param->env, "call OCIDescriptorFree type=" + std::to_string(type));
  sword code = 0;
  if (HitFault(param->env, "OCIDescriptorFree", nullptr, &code)) return code;
  FreeHandle(param);
  return OCI_SUCCESS;
}

STANDIN_EXPORT sword OCIDefineByPos(OCIStmt* stmtp, OCIDefine** defnpp, OCIError* errhp,
                                    ub4 position, void* valuep, sb4 value_sz, ub2 dty, void* indp,
                                    ub2* rlenp, ub2* rcodep, ub4 mode) {
  std::lock_guard<std::mutex> lock(Lock());
  auto* stmt = Typed(stmtp, OCI_HTYPE_STMT);
  auto* err = Typed(errhp, OCI_HTYPE_ERROR);
  if (stmt == nullptr || err == nullptr || defnpp == nullptr) return OCI_INVALID_HANDLE;
  ClearError(err);
  Record(stmt->env, "call OCIDefineByPos pos=" + std::to_string(position) +
                        " size=" + std::to_string(value_sz) + " dty=" + std::to_string(dty) +
                        " ind=" + Ptr(indp) + " rlen=" + Ptr(rlenp) + " rcode=" + Ptr(rcodep) +
                        " mode=" + std::to_string(mode));
  sword code = 0;
  if (HitFault(stmt->env, "OCIDefineByPos", err, &code)) return code;
  // Positions are checked against the answer's columns, so the statement has to be executed before
  // its columns can be defined. A null buffer is accepted only with a size of zero or less.
  if (position == 0 || position > stmt->answer.columns.size() ||
      (valuep == nullptr && value_sz > 0)) {
    SetError(err, 1007, "ORA-01007: variable not in select list");
    return OCI_ERROR;
  }
  // A reference to the map slot, so a define for a known position reuses its handle and just
  // points it to the new buffer. Handles returned earlier for that position stay valid.
  OCIDefine*& define = stmt->defines[position];
  if (define == nullptr) {
    define = NewChild<OCIDefine>(stmt->env);
    define->stmt = stmt;
  }
  define->position = position;
  // The indicator, length and return code pointers are recorded above but not kept, so a null
  // column is reported through the result of the fetch.
  define->valuep = valuep;
  define->value_sz = value_sz;
  define->dty = dty;
  *defnpp = define;
  return OCI_SUCCESS;
}

}  // extern "C"
