#include "hana_backint_legacy/time_util.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "hana_backint_legacy/backint_log.h"

namespace utils {
namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr char kChannelPathError[] = "#ERROR";

// Whole seconds of tp (towards zero) and the nanoseconds beyond them.
void SplitTimePoint(const std::chrono::system_clock::time_point& tp, time_t* seconds,
                    int64_t* rest_ns) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  const int64_t whole = ns / 1000000000;
  *seconds = static_cast<time_t>(whole);
  *rest_ns = ns - whole * 1000000000;
}

std::string FormatLocal(time_t seconds, const char* format, size_t buffer_size) {
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr) return "";
  char buffer[64];
  if (buffer_size > sizeof(buffer)) buffer_size = sizeof(buffer);
  const size_t n = strftime(buffer, buffer_size, format, &local);
  return std::string(buffer, n);
}

void SleepMicros(int64_t us) {
  if (us <= 0) return;
  const int64_t seconds = us / kMicrosPerSecond;
  struct timespec req = {static_cast<time_t>(seconds),
                         static_cast<long>((us - seconds * kMicrosPerSecond) * 1000)};
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace

int64_t GetCurrentTimeMicros() {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
    ::backint::LogRecord("ERROR", "time_util", __LINE__).stream() << "Can't get clock time";
    return -1;
  }
  return static_cast<int64_t>(ts.tv_sec) * kMicrosPerSecond + ts.tv_nsec / 1000;
}

std::string TimePointToLogString(const std::chrono::system_clock::time_point& tp) {
  time_t seconds;
  int64_t rest_ns;
  SplitTimePoint(tp, &seconds, &rest_ns);
  // 26 bytes: at most 25 characters and the terminator.
  std::string stamp = FormatLocal(seconds, "%b %d, %Y %T %Z", 26);
  if (stamp.empty()) stamp = FormatLocal(seconds, "%b %d, %Y %T", 26);
  return stamp;
}

std::string TimePointToMicrosString(const std::chrono::system_clock::time_point& tp) {
  time_t seconds;
  int64_t rest_ns;
  SplitTimePoint(tp, &seconds, &rest_ns);
  return FormatLocal(seconds, "%Y-%m-%d_%H:%M:%S", 27) + "." + std::to_string(rest_ns / 1000);
}

bool RetryWithBackoff(const std::function<bool(int)>& attempt, int32_t max_attempts,
                      int64_t first_delay_us, int64_t max_delay_us, double multiplier) {
  return RetryWithBackoff(attempt, max_attempts, first_delay_us, max_delay_us, multiplier,
                          SleepMicros);
}

bool RetryWithBackoff(const std::function<bool(int)>& attempt, int32_t max_attempts,
                      int64_t first_delay_us, int64_t max_delay_us, double multiplier,
                      const std::function<void(int64_t)>& sleep_us) {
  if (!attempt) throw std::bad_function_call();
  // The multiplier's integer part; a negative or huge one is kept in range.
  int64_t factor = 0;
  if (multiplier >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    factor = std::numeric_limits<int64_t>::max();
  } else if (multiplier > 0) {
    factor = static_cast<int64_t>(multiplier);
  }
  int64_t delay = first_delay_us;
  for (int n = 0;; ++n) {
    if (attempt(n)) return true;
    if (n >= max_attempts - 1) return false;
    sleep_us(delay);
    if (factor != 0 && delay > 0 && delay > max_delay_us / factor) {
      delay = max_delay_us;
    } else {
      delay *= factor;
      if (delay > max_delay_us) delay = max_delay_us;
    }
  }
}

std::string GetChannelPath(const std::string& mount_path, int32_t index, int32_t count) {
  if (mount_path == kChannelPathError) return kChannelPathError;
  if (count <= 0) return kChannelPathError;
  if (count == 1) return mount_path;
  return mount_path + "/" + "channel" + std::to_string(index);
}

}  // namespace utils
