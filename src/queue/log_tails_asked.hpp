// log_tails_asked.hpp -- the log lines of executions asked for lately, so that a summary that goes
// to several chats asks Rundeck once
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "rundeck/log_tail.hpp"

namespace queue {

// Lives on the scheduler's thread: every lane of a notification that goes to
// several chats wants the same execution's lines, at about the same time.
class AskedLogTails {
 public:
  using Ask = std::function<boost::asio::awaitable<rundeck::LogTail>()>;

  // `execution`'s lines: those asked for in the last few minutes, or, while
  // another lane is asking for them, what it gets; otherwise what `ask` brings.
  boost::asio::awaitable<rundeck::LogTail> Get(const std::string& execution, const Ask& ask);

 private:
  struct Asked {
    std::optional<rundeck::LogTail> tail;  // none until Rundeck's answer is in
    bool asking = true;
    std::optional<boost::asio::steady_timer> done;  // cancelled once the asking ends
    std::chrono::steady_clock::time_point at;
  };
  void forgetOld(std::chrono::steady_clock::time_point now);

  std::map<std::string, std::shared_ptr<Asked>> asked_;
};

}  // namespace queue
