// log_pass.hpp -- the log entries of one loop pass, written before its answers

#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace http {

// While it lives, the log entries made on this thread (the thread running `loop`)
// are written once per pass of the loop, all in one write(2), before any answer
// of that pass is sent: serveRequest waits for EntriesWritten first. Ending it
// writes whatever is still held.
class LogPerPass {
 public:
  explicit LogPerPass(boost::asio::io_context& loop);
  ~LogPerPass();
  LogPerPass(const LogPerPass&) = delete;
  LogPerPass& operator=(const LogPerPass&) = delete;
};

// Resumes once every entry this thread holds is written; at once when it holds none.
boost::asio::awaitable<void> EntriesWritten();

}  // namespace http
