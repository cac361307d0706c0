// The bounds of one Oracle call and what it looks up once.
#include "vxa/oracle/call_bounds.h"

#include <time.h>

#include <algorithm>

#include "utils/log.h"
#include "vxa/oracle/channel/query_names.h"

namespace oracle {
namespace {

thread_local OracleCall* g_call = nullptr;

// Start-up refuses values below 1; a test that sets one gets 1 s.
std::chrono::nanoseconds Seconds(int32_t flag) {
  return std::chrono::seconds(std::max<int32_t>(flag, 1));
}

utils::Status PositiveFlag(const char* name, int32_t value, const char* what) {
  if (value > 0) return utils::Status::OK();
  return utils::Status::FromGenericExcepshun(
      std::string("Flag ") + name + " must be a positive number of seconds (" + what +
      "; there is no value for no bound), not " + std::to_string(value));
}

}  // namespace

utils::Status ValidateCallBoundFlags() {
  const utils::Status work =
      PositiveFlag("oracle_call_work_seconds", FLAGS_oracle_call_work_seconds,
                   "host_agent's processor time one Oracle call may take");
  if (!work.ok()) return work;
  return PositiveFlag("oracle_call_statement_seconds", FLAGS_oracle_call_statement_seconds,
                      "the time one Oracle call may wait on its statements and tools in all");
}

std::chrono::nanoseconds OracleCall::ThreadCpuTime() {
  struct timespec now {};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

OracleCall::OracleCall()
    : cpu_start_(ThreadCpuTime()),
      work_limit_(Seconds(FLAGS_oracle_call_work_seconds)),
      children_limit_(Seconds(FLAGS_oracle_call_statement_seconds)) {}

OracleCall* OracleCall::Current() { return g_call; }

utils::Status OracleCall::Fail(const std::string& reason) {
  if (failure_.ok()) {
    failure_ = utils::Status::FromGenericExcepshun(reason);
    CLOG(ERROR) << reason;
  }
  return failure_;
}

std::chrono::nanoseconds OracleCall::Work() const {
  return ThreadCpuTime() - cpu_start_;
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
              " s of host_agent's processor time (process probes, home checks, reading "
              "results and output), not counting its statements and tools");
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

unsigned long OracleCall::ChildTimeout(unsigned long timeout_seconds, bool* by_call) const {
  *by_call = false;
  // What the request asked for is its own, not the call's to shorten.
  if (asked_seconds_ != 0 && timeout_seconds == asked_seconds_) return timeout_seconds;
  const std::chrono::nanoseconds left = children_limit_ - children_waited_;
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

utils::Status OracleCall::ChildrenTookTooLong() {
  return Fail(
      "The Oracle call's statements and tools took more than " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(children_limit_).count()) +
      " s in all");
}

OracleCall::Wait::Wait(OracleCall* call) : call_(call), start_(Clock::now()) {}

OracleCall::Wait::~Wait() {
  if (call_ == nullptr) return;
  call_->children_waited_ +=
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_);
}

OracleCall::AskedTimeout::AskedTimeout(OracleCall* call, unsigned long seconds)
    : call_(call), before_(call != nullptr ? call->asked_seconds_ : 0) {
  if (call_ != nullptr) call_->asked_seconds_ = seconds;
}

OracleCall::AskedTimeout::~AskedTimeout() {
  if (call_ != nullptr) call_->asked_seconds_ = before_;
}

size_t OracleCall::TakeSqlLog(size_t wanted) {
  const size_t taken = std::min(wanted, kCallLogBytes - sql_logged_);
  sql_logged_ += taken;
  return taken;
}

bool OracleCall::LogLine(const std::string& kind, size_t bytes, bool failure) {
  size_t& logged = lines_logged_[kind];
  if (failure || (logged < kCallLoggedLines && bytes <= kCallLogBytes - lines_bytes_)) {
    ++logged;
    lines_bytes_ += std::min(bytes, kCallLogBytes - lines_bytes_);
    return true;
  }
  ++lines_skipped_[kind];
  return false;
}

void OracleCall::LogSkipped() {
  std::string counted;
  for (const auto& [kind, count] : lines_skipped_) {
    if (count == 0) continue;
    counted += (counted.empty() ? "" : ", ") + std::to_string(count) + " " + kind + " lines";
  }
  if (!counted.empty()) {
    CLOG(INFO) << "The Oracle call did not log " << counted << " past the first "
               << kCallLoggedLines << " of each";
  }
  if (sql_unsaid_runs_ != 0) {
    CLOG(INFO) << "The Oracle call kept no more of the helper's output in " << kOracleLogFile
               << " past " << kCallLogBytes << " bytes: " << sql_unsaid_bytes_ << " bytes of "
               << sql_unsaid_runs_ << " runs not kept";
  }
  lines_skipped_.clear();
  sql_unsaid_runs_ = 0;
}

ScopedOracleCall::ScopedOracleCall() {
  if (g_call == nullptr) {
    own_ = std::make_unique<OracleCall>();
    g_call = own_.get();
    OracleCall* const call = own_.get();
    child_errors_ = std::make_unique<utils::ScopedChildErrorLog>(
        [call](size_t bytes) { return call->LogLine("tool standard error", bytes); });
  }
  call_ = g_call;
}

ScopedOracleCall::~ScopedOracleCall() {
  if (own_ == nullptr) return;
  child_errors_.reset();
  own_->LogSkipped();
  g_call = nullptr;
}

}  // namespace oracle
