// log.hpp -- the running log on standard error

#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

// The process-wide running log on standard error. Every entry is
// "YYYY/MM/DD hh:mm:ss text\n" in local time, written with one write(2) under a
// lock so that entries from concurrent requests never interleave mid-line.
namespace logger {

// A wait as the log's entries write it: "5ms", "640ms", "1.5s", "300s".
std::string FormatDelay(std::chrono::milliseconds d);

// Writes one entry; adds the line feed only when the text does not already end in one.
void Print(std::string_view text);

// Writes one entry and ends the process with exit status 1, without clean-up.
[[noreturn]] void Fatal(std::string_view text);

// Writes what this thread holds and ends the process with `status`, without clean-up.
[[noreturn]] void ExitNow(int status);

// On an event loop's thread, entries are held and written together once per pass
// of the loop: one write(2) for all the requests the pass served, still before
// any of their answers goes out. `schedule` is called when a pass holds its first
// entry; it must make WriteHeldEntries run on this thread after the pass's other
// work. Entries made on other threads are written at once, as before.
void HoldEntriesOnThisThread(std::function<void()> schedule);
bool HoldsEntries();
void WriteHeldEntries();
// Writes what this thread holds and goes back to writing each entry at once.
void StopHoldingEntries();

// Entries made one after another by one request, kept until Flush (or the end of
// the batch) and then written with a single write(2): each entry stays whole and
// the request's entries stay together, for one system call instead of several.
class Batch {
 public:
  Batch() = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { Flush(); }

  void Print(std::string_view text);
  // The entry whose text is the parts one after another, without a temporary for the whole.
  void Print(std::initializer_list<std::string_view> parts);
  void Flush();

 private:
  std::string pending_;
};

// The entry exactly as Print would write it at the given time; kept apart for tests.
std::string FormatEntry(std::string_view text, long long unixSeconds);

}  // namespace logger
