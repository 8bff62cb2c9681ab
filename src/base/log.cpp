// log.cpp -- the running log on standard error, one write per entry or per loop pass

#include "base/log.hpp"

#include <unistd.h>

#include <algorithm>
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

// A request's entries, its body among them, then make its batch grow about once.
constexpr size_t kFirstBatch = 2048;

void appendEntry(std::string& out, std::initializer_list<std::string_view> parts,
                 long long unixSeconds, bool batch = false) {
  const std::string_view stamp = stampFor(unixSeconds);
  size_t length = stamp.size() + 1;
  for (std::string_view p : parts) length += p.size();
  if (batch && out.capacity() < out.size() + length) {
    out.reserve(std::max(2 * (out.size() + length), kFirstBatch));
  } else {
    out.reserve(out.size() + length);
  }
  out.append(stamp);
  char last = '\0';
  for (std::string_view p : parts) {
    out.append(p);
    if (!p.empty()) last = p.back();
  }
  if (last != '\n') out.push_back('\n');
}

// What an event loop's thread holds until the end of the loop's pass.
struct HeldEntries {
  bool holding = false;
  bool scheduled = false;
  std::string text;
  std::function<void()> schedule;
};
thread_local HeldEntries held;
constexpr size_t kKeptCapacity = 64 * 1024;

// Holds the entry when this thread holds entries; otherwise writes it.
void emit(const std::string& entry) {
  if (!held.holding) {
    writeWhole(entry);
    return;
  }
  held.text.append(entry);
  if (!held.scheduled) {
    held.scheduled = true;
    held.schedule();
  }
}

long long now() {
  // tzset once so a TZ given in the environment is honoured by localtime_r.
  static const bool zoneRead = (tzset(), true);
  (void)zoneRead;
  return static_cast<long long>(std::time(nullptr));
}

}  // namespace

std::string FormatEntry(std::string_view text, long long unixSeconds) {
  std::string entry;
  appendEntry(entry, {text}, unixSeconds);
  return entry;
}

void Print(std::string_view text) {
  std::string entry;
  appendEntry(entry, {text}, now());
  emit(entry);
}

void Batch::Print(std::string_view text) { appendEntry(pending_, {text}, now(), true); }

void Batch::Print(std::initializer_list<std::string_view> parts) {
  appendEntry(pending_, parts, now(), true);
}

void Batch::Flush() {
  if (pending_.empty()) return;
  emit(pending_);
  pending_.clear();
}

void Fatal(std::string_view text) {
  Print(text);
  ExitNow(1);
}

void ExitNow(int status) {
  WriteHeldEntries();
  std::_Exit(status);
}

void HoldEntriesOnThisThread(std::function<void()> schedule) {
  held.holding = true;
  held.schedule = std::move(schedule);
}

bool HoldsEntries() { return !held.text.empty(); }

void WriteHeldEntries() {
  held.scheduled = false;
  if (held.text.empty()) return;
  writeWhole(held.text);
  // A pass that logged large bodies leaves no large buffer behind.
  if (held.text.capacity() > kKeptCapacity) {
    std::string().swap(held.text);
  } else {
    held.text.clear();
  }
}

void StopHoldingEntries() {
  WriteHeldEntries();
  held.holding = false;
  held.schedule = nullptr;
}

std::string FormatDelay(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  if (const auto rest = ms % 1000; rest != 0) {
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + "s";
}

}  // namespace logger
