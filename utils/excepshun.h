// utils::Excepshun: one link of a status's cause chain.
//
// An excepshun records its kind (GENERIC, ERRNO, USER_VISIBLE), its message,
// the NDC of the thread that built it, a stack trace and, by kind, an error
// number or a user-visible message; the common::Excepshun part is the record
// that crosses RPC. Excepshuns are owned through shared pointers and never
// change after construction, so chains are shared between threads freely.
// The stack is captured at construction and symbolised once, when its text is
// first read (stack_trace(), common_excepshun() or the texts with the trace),
// so a status that is never shown costs no symbol lookups; the text is the
// same as if it had been symbolised at construction.
// ERRNO excepshuns built in the process always hold a negative error number;
// one rebuilt from a peer's record may not, and errno_code() then answers the
// normalised (negative) number instead of failing.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common_types.h"

namespace utils {

// A negative n unchanged; otherwise, after a WARNING "Error number <n> should
// be negative.", -1 for 0 and -n for a positive n.
int ToNegativeErrno(int n);

class Excepshun {
 public:
  // Builds an excepshun with the thread's NDC and a stack trace that skips
  // frames_to_skip innermost frames (4 are those of capture and construction).
  // errno_code is stored as passed; uvm is copied when set.
  Excepshun(common::ExcepshunType::type type, const std::string& message,
            std::shared_ptr<Excepshun> cause, std::shared_ptr<common::UserVisibleMessage> uvm,
            int errno_code, int frames_to_skip);
  // A GENERIC excepshun without cause; info is copied and marked present when set.
  Excepshun(const std::string& message, std::shared_ptr<common::InternalErrorInfo> info,
            int frames_to_skip);
  // A copy of a received record: empty NDC, no cause.
  explicit Excepshun(const common::Excepshun& record);
  // Releases a long cause chain without recursing once per link.
  ~Excepshun();
  Excepshun(const Excepshun&) = delete;
  Excepshun& operator=(const Excepshun&) = delete;
  // Builds without stack trace and NDC (the cheap builders).
  static std::shared_ptr<Excepshun> MakeWithoutStack(common::ExcepshunType::type type,
                                                     const std::string& message, int errno_code);

  common::ExcepshunType::type excepshun_type() const { return common_.excepshun_type; }
  const std::string& message() const { return common_.message; }
  const std::string& stack_trace() const { return Record().stack_trace; }
  const std::string& ndc() const { return ndc_; }
  std::shared_ptr<Excepshun> cause() const { return cause_; }
  // ERRNO: the (negative) error number. Other kinds: -1 after a WARNING.
  int errno_code() const;
  // Only for USER_VISIBLE excepshuns (a fatal check otherwise).
  const common::UserVisibleMessage& user_visible_message() const;
  // Only for GENERIC excepshuns (a fatal check otherwise).
  const common::InternalErrorInfo& internal_error_info() const;
  const common::Excepshun& common_excepshun() const { return Record(); }

  // "<KIND> Excepshun[ (errno=N)][ (message_id=ID)][ (ndc=...)]: <message>";
  // the ndc part shows only what the calling thread's NDC does not already show.
  std::string ToString() const;
  // ToString() + "\n" + the stack trace.
  std::string ToStringWithStackTrace() const;
  // ToStringWithStackTrace() of this and of each cause, joined by "\nCaused by: ".
  std::string ToFullString() const;

  // "GENERIC", "ERRNO", "USER_VISIBLE" or "UNKNOWN(type=<v>)".
  static std::string TypeToString(common::ExcepshunType::type type);
  // The calling thread's stack trace without its skip innermost frames.
  static std::string GetStackTrace(int frames_to_skip);

  // Rebuilds a chain from records, top first; empty for an empty list.
  static std::shared_ptr<Excepshun> FromCommonExcepshuns(
      const std::vector<common::Excepshun>& records);
  // The records of a chain, top first.
  static std::vector<common::Excepshun> ToCommonExcepshuns(std::shared_ptr<Excepshun> top);

 private:
  Excepshun() = default;
  // The calling thread's frames without the frames_to_skip innermost ones,
  // counted as GetStackTrace counts them.
  static std::vector<void*> CaptureStack(int frames_to_skip);
  // common_ with the stack trace symbolised (once, by the first caller).
  const common::Excepshun& Record() const;

  std::string ndc_;
  std::vector<void*> frames_;
  mutable std::once_flag symbolised_;
  // Only the stack trace is written after construction, inside Record's
  // once, which every reader of it goes through.
  mutable common::Excepshun common_;
  std::shared_ptr<Excepshun> cause_;
};

}  // namespace utils
