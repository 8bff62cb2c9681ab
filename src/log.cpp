#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace logger {
namespace {

std::mutex& writeLock() {
  static std::mutex lock;
  return lock;
}

// The stamp changes once a second and formatting it takes a localtime_r call,
// so each thread keeps the last one it made.
std::string_view stampFor(long long unixSeconds) {
  thread_local long long cachedSecond = -1;
  thread_local char cached[32];
  thread_local size_t cachedLength = 0;
  if (unixSeconds != cachedSecond) {
    std::tm local{};
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    localtime_r(&t, &local);
    cachedLength = std::strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S ", &local);
    cachedSecond = unixSeconds;
  }
  return {cached, cachedLength};
}

void writeWhole(const std::string& entry) {
  std::lock_guard guard(writeLock());
  const char* data = entry.data();
  size_t left = entry.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken log
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string FormatEntry(std::string_view text, long long unixSeconds) {
  const std::string_view stamp = stampFor(unixSeconds);
  std::string entry;
  entry.reserve(stamp.size() + text.size() + 1);
  entry.append(stamp);
  entry.append(text);
  if (text.empty() || text.back() != '\n') entry.push_back('\n');
  return entry;
}

void Print(std::string_view text) {
  // tzset once so a TZ given in the environment is honoured by localtime_r.
  static const bool zoneRead = (tzset(), true);
  (void)zoneRead;
  writeWhole(FormatEntry(text, static_cast<long long>(std::time(nullptr))));
}

void Fatal(std::string_view text) {
  Print(text);
  std::_Exit(1);
}

}  // namespace logger
