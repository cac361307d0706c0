// utils::Excepshun: construction, texts and record conversion.
#include "utils/excepshun.h"

#include "platform/stack_trace.h"
#include "utils/log.h"
#include "utils/ndc.h"

namespace utils {

int ToNegativeErrno(int n) {
  if (n < 0) return n;
  CLOG(WARNING) << "Error number " << n << " should be negative.";
  return n == 0 ? -1 : -n;
}

__attribute__((noinline)) Excepshun::Excepshun(common::ExcepshunType::type type,
                                               const std::string& message,
                                               std::shared_ptr<Excepshun> cause,
                                               std::shared_ptr<common::UserVisibleMessage> uvm,
                                               int errno_code, int frames_to_skip)
    : ndc_(NDCGet()), cause_(std::move(cause)) {
  common_.excepshun_type = type;
  common_.message = message;
  frames_ = CaptureStack(frames_to_skip);
  if (uvm) common_.user_visible_message = *uvm;
  common_.errno_code = errno_code;
}

__attribute__((noinline)) Excepshun::Excepshun(const std::string& message,
                                               std::shared_ptr<common::InternalErrorInfo> info,
                                               int frames_to_skip)
    : ndc_(NDCGet()) {
  common_.excepshun_type = common::ExcepshunType::GENERIC;
  common_.message = message;
  frames_ = CaptureStack(frames_to_skip);
  common_.errno_code = 0;
  if (info) common_.__set_internal_error_info(*info);
}

Excepshun::Excepshun(const common::Excepshun& record) : common_(record) {}

Excepshun::~Excepshun() {
  std::shared_ptr<Excepshun> next = std::move(cause_);
  // A link nobody else holds is unhooked before it dies, so a chain of any
  // length (a peer may send one) is freed in a loop.
  while (next && next.use_count() == 1) {
    std::shared_ptr<Excepshun> after = std::move(next->cause_);
    next = std::move(after);
  }
}

std::shared_ptr<Excepshun> Excepshun::MakeWithoutStack(common::ExcepshunType::type type,
                                                       const std::string& message,
                                                       int errno_code) {
  std::shared_ptr<Excepshun> e(new Excepshun());
  e->common_.excepshun_type = type;
  e->common_.message = message;
  e->common_.errno_code = errno_code;
  return e;
}

int Excepshun::errno_code() const {
  if (excepshun_type() == common::ExcepshunType::ERRNO) {
    // Only a record received from a peer can hold a non-negative number here;
    // it is normalised rather than trusted or fatal.
    return ToNegativeErrno(common_.errno_code);
  }
  CLOG(WARNING) << "Cannot get errno for excepshun of type: "
                << static_cast<int>(excepshun_type());
  return -1;
}

const common::UserVisibleMessage& Excepshun::user_visible_message() const {
  CCHECK(excepshun_type() == common::ExcepshunType::USER_VISIBLE);
  return common_.user_visible_message;
}

const common::InternalErrorInfo& Excepshun::internal_error_info() const {
  CCHECK(excepshun_type() == common::ExcepshunType::GENERIC);
  return common_.internal_error_info;
}

std::string Excepshun::TypeToString(common::ExcepshunType::type type) {
  switch (static_cast<int>(type)) {
    case common::ExcepshunType::GENERIC:
      return "GENERIC";
    case common::ExcepshunType::ERRNO:
      return "ERRNO";
    case common::ExcepshunType::USER_VISIBLE:
      return "USER_VISIBLE";
    default:
      return "UNKNOWN(type=" + std::to_string(static_cast<int>(type)) + ")";
  }
}

std::string Excepshun::ToString() const {
  std::string out = TypeToString(excepshun_type()) + " Excepshun";
  if (excepshun_type() == common::ExcepshunType::ERRNO) {
    // The number as stored: for a peer's malformed record this shows what it sent.
    out += " (errno=" + std::to_string(common_.errno_code) + ")";
  } else if (excepshun_type() == common::ExcepshunType::USER_VISIBLE) {
    out += " (message_id=" + common_.user_visible_message.id + ")";
  }
  if (!ndc_.empty()) {
    std::string rest = ndc_;
    const std::string current = NDCGet();
    if (rest.compare(0, current.size(), current) == 0) {
      rest.erase(0, current.size());
      if (!rest.empty() && rest[0] == ',') rest.erase(0, 1);
    }
    if (!rest.empty()) out += " (ndc=" + rest + ")";
  }
  out += ": " + common_.message;
  return out;
}

std::string Excepshun::ToStringWithStackTrace() const {
  return ToString() + "\n" + stack_trace();
}

std::string Excepshun::ToFullString() const {
  std::string out = ToStringWithStackTrace();
  for (std::shared_ptr<Excepshun> c = cause_; c; c = c->cause_) {
    out += "\nCaused by: " + c->ToStringWithStackTrace();
  }
  return out;
}

__attribute__((noinline)) std::string Excepshun::GetStackTrace(int frames_to_skip) {
  return platform::GetStackTraceHelper(frames_to_skip);
}

__attribute__((noinline)) std::vector<void*> Excepshun::CaptureStack(int frames_to_skip) {
  std::vector<void*> frames = platform::CaptureStackFrames(frames_to_skip);
  asm volatile("" ::: "memory");  // keeps this frame (no tail call)
  return frames;
}

const common::Excepshun& Excepshun::Record() const {
  std::call_once(symbolised_, [this]() {
    if (!frames_.empty()) common_.stack_trace = platform::SymbolizeStackFrames(frames_);
  });
  return common_;
}

std::shared_ptr<Excepshun> Excepshun::FromCommonExcepshuns(
    const std::vector<common::Excepshun>& records) {
  std::shared_ptr<Excepshun> top;
  Excepshun* last = nullptr;
  for (const common::Excepshun& record : records) {
    std::shared_ptr<Excepshun> e = std::make_shared<Excepshun>(record);
    if (last == nullptr) {
      top = e;
    } else {
      last->cause_ = e;
    }
    last = e.get();
  }
  return top;
}

std::vector<common::Excepshun> Excepshun::ToCommonExcepshuns(std::shared_ptr<Excepshun> top) {
  std::vector<common::Excepshun> out;
  for (Excepshun* e = top.get(); e != nullptr; e = e->cause_.get()) out.push_back(e->Record());
  return out;
}

}  // namespace utils
