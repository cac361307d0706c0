// The bounds of one Oracle call and what it looks up once.
#include "vxa/oracle/call_bounds.h"

#include <algorithm>

#include "utils/log.h"

namespace oracle {
namespace {

thread_local OracleCall* g_call = nullptr;

std::chrono::nanoseconds Seconds(int32_t flag) {
  return std::chrono::seconds(std::max<int32_t>(flag, 1));
}

}  // namespace

OracleCall::OracleCall()
    : start_(Clock::now()),
      work_limit_(Seconds(FLAGS_oracle_call_work_seconds)),
      statement_limit_(Seconds(FLAGS_oracle_call_statement_seconds)) {}

OracleCall* OracleCall::Current() { return g_call; }

utils::Status OracleCall::Fail(const std::string& reason) {
  if (failure_.ok()) {
    failure_ = utils::Status::FromGenericExcepshun(reason);
    CLOG(ERROR) << reason;
  }
  return failure_;
}

std::chrono::nanoseconds OracleCall::Work() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_) - waited_;
}

std::chrono::nanoseconds OracleCall::WorkLeft() const {
  const std::chrono::nanoseconds left = work_limit_ - Work();
  return left > std::chrono::nanoseconds(0) ? left : std::chrono::nanoseconds(0);
}

utils::Status OracleCall::CheckWork() {
  if (!failure_.ok()) return failure_;
  if (Work() <= work_limit_) return utils::Status::OK();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(work_limit_).count();
  return Fail("The Oracle call took more than " + std::to_string(seconds) +
              " s of host_agent's own work (process probes, home checks, reading results), "
              "not counting its statements");
}

utils::Status OracleCall::Charge(uint64_t bytes, const std::string& what) {
  if (!failure_.ok()) return failure_;
  if (bytes <= kCallMemoryBytes - charged_) {
    charged_ += bytes;
    return utils::Status::OK();
  }
  return Fail("The Oracle call's results take more than " +
              std::to_string(kCallMemoryBytes >> 20) + " MiB of host_agent's memory (" + what +
              ": " + std::to_string(bytes) + " bytes more, after " + std::to_string(charged_) +
              ")");
}

unsigned long OracleCall::StatementTimeout(unsigned long timeout_seconds, bool* by_call) const {
  const std::chrono::nanoseconds left = statement_limit_ - statements_waited_;
  *by_call = false;
  if (left <= std::chrono::nanoseconds(0)) {
    *by_call = true;
    return 0;
  }
  // Rounded up: a run's deadline is in whole seconds.
  const unsigned long call_seconds = static_cast<unsigned long>(
      std::chrono::duration_cast<std::chrono::seconds>(left + std::chrono::seconds(1) -
                                                       std::chrono::nanoseconds(1))
          .count());
  if (timeout_seconds == 0 || call_seconds < timeout_seconds) {
    *by_call = true;
    return call_seconds;
  }
  return timeout_seconds;
}

utils::Status OracleCall::StatementsTookTooLong() {
  return Fail(
      "The Oracle call's statements took more than " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(statement_limit_).count()) +
      " s in all");
}

OracleCall::Wait::Wait(OracleCall* call, bool statement)
    : call_(call), statement_(statement), start_(Clock::now()) {}

OracleCall::Wait::~Wait() {
  if (call_ == nullptr) return;
  const auto waited =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_);
  call_->waited_ += waited;
  if (statement_) call_->statements_waited_ += waited;
}

ScopedOracleCall::ScopedOracleCall() {
  if (g_call == nullptr) {
    own_ = std::make_unique<OracleCall>();
    g_call = own_.get();
  }
  call_ = g_call;
}

ScopedOracleCall::~ScopedOracleCall() {
  if (own_ != nullptr) g_call = nullptr;
}

}  // namespace oracle
