// lane.hpp -- one chat's share of the scheduler's work, and the outcome it still owes the store
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "queue/lane_state.hpp"
#include "queue/store.hpp"

namespace queue {

// A write that records the outcome of a send, kept until the store takes it.
struct OwedWrite {
  enum class Kind { Delivered, Deferred, GivenUp, ChatMoved, Edited };
  OwedWrite(Kind k, std::vector<std::int64_t> i, std::string w, std::string e = {})
      : kind(k), ids(std::move(i)), what(std::move(w)), error(std::move(e)) {}
  Kind kind;
  std::vector<std::int64_t> ids;
  std::string what;                       // how the log names the items
  std::string error;                      // Deferred and GivenUp: kept with the items
  std::int64_t nextAttemptAt = 0;         // Deferred: Unix ms
  std::string newChatId;                  // ChatMoved
  std::vector<std::string> routes;        // GivenUp: of each item, for the counts
  std::string_view request = "send";      // GivenUp: what the request was, for the counts
  std::optional<SentMessageRecord> sent;  // Delivered: the message it became, to edit later
  std::int64_t messageId = 0;             // Edited: the message it edited
};

// One chat's share of the work: the oldest of its waiting items, and what
// its last answers decided for the next request.
struct Lane {
  Lane(boost::asio::io_context& io, std::string id, bool sharedStore)
      : chatId(std::move(id)), bell(io), state(sharedStore) {}
  std::string chatId;
  boost::asio::steady_timer bell;  // what the lane sleeps on; a wake rings it early
  std::deque<StoredItem> window;
  std::int64_t lastLoaded = 0;
  bool moreInStore = true;  // the window may not hold everything waiting
  bool retired = false;     // the chat moved; its items belong to another lane now
  bool reload = false;      // items older than the window's joined: read again from the start
  std::chrono::steady_clock::time_point notBefore{};
  std::int64_t aloneThrough = 0;  // items up to this number go one per request
  std::int64_t plainItem = 0;     // this item goes next as plain text
  std::int64_t sendAnew = 0;      // this item's message to edit is gone: it goes as a new one
  // What the last send did, when the store does not say so yet: until it does,
  // the lane sends nothing, so that nothing goes twice because of a full disk.
  std::optional<OwedWrite> owed;
  std::int64_t storeFailures = 0;  // in a row, for the pause before the next try
  std::chrono::steady_clock::time_point storeRetryAt{};
  // Its turn at the chat, when relays share the store, and what it awaits:
  // changed only through the scheduler, which counts what a stop waits for.
  LaneState state;
};

}  // namespace queue
