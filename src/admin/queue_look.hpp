// queue_look.hpp -- what /healthz and /metrics say of the queue, without waiting behind its writes
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "queue/store.hpp"

namespace admin {

// What the health check and the figures see of the store, asked of the
// store's own thread but waited for only briefly: behind a write that is
// stuck, the answer comes from what the store last showed, so that both
// answer within 100 ms whatever the store is doing. Both say the same of
// whether the store can be written, since both ask here.
class QueueLook {
 public:
  // What the store is given to answer before what it last showed stands in.
  static constexpr std::chrono::milliseconds kAnswerWithin{50};

  struct Seen {
    bool writable = true;
    std::string why;  // while not writable: the reason, for the 503 body
    // The counts, read now or, when the store did not answer in time, the
    // last ones read; none before any was read.
    std::optional<queue::CountsResult> counts;
    bool countsRead = false;  // the counts were read now
  };

  explicit QueueLook(queue::Store& store);
  // Whether the store can be written and, with `counts`, what it holds.
  boost::asio::awaitable<Seen> Look(bool counts);

  // The questions under way and their last answers, shared with the
  // coroutines that wait for the store.
  struct Asked;

 private:
  queue::Store& store_;
  std::shared_ptr<Asked> asked_;
};

}  // namespace admin
