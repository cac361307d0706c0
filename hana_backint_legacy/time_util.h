// Time, retry and channel-path helpers of hana_backint_legacy.
//
//  - GetCurrentTimeMicros: wall-clock microseconds since the epoch, or -1
//    (logged "Can't get clock time") when the clock cannot be read.
//  - TimePointToLogString: local time as "%b %d, %Y %T %Z", at most 25
//    characters; when the zone abbreviation does not fit, the stamp is given
//    without it ("%b %d, %Y %T").
//  - TimePointToMicrosString: local "%Y-%m-%d_%H:%M:%S", "." and the
//    microseconds in decimal without leading zeros (5 us give ".5").
//  - RetryWithBackoff: calls attempt(0), attempt(1), ... until one returns
//    true (result true) or the call numbered max_attempts - 1 failed (false);
//    it is always called at least once. Between calls it sleeps the current
//    delay, first first_delay_us, then the delay times the multiplier's
//    integer part, capped at max_delay_us (so 1.5 keeps the delay). An empty
//    attempt throws std::bad_function_call before any call. The form with a
//    sleeper calls it with the delay in microseconds instead of sleeping.
//  - GetChannelPath: "#ERROR" for a mount path "#ERROR" or a count below 1;
//    the mount path itself for a count of 1; else mount + "/channel" + index.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace utils {

int64_t GetCurrentTimeMicros();

std::string TimePointToLogString(const std::chrono::system_clock::time_point& tp);
std::string TimePointToMicrosString(const std::chrono::system_clock::time_point& tp);

bool RetryWithBackoff(const std::function<bool(int)>& attempt, int32_t max_attempts,
                      int64_t first_delay_us, int64_t max_delay_us, double multiplier);
bool RetryWithBackoff(const std::function<bool(int)>& attempt, int32_t max_attempts,
                      int64_t first_delay_us, int64_t max_delay_us, double multiplier,
                      const std::function<void(int64_t)>& sleep_us);

std::string GetChannelPath(const std::string& mount_path, int32_t index, int32_t count);

}  // namespace utils
