// pg_claims_ahead.hpp -- a batch's claims gathered, sent as one statement, and answered one by one
#pragma once

#include <boost/json/array.hpp>
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "queue/intake.hpp"
#include "queue/postgresql/pg_connection.hpp"

namespace queue {

// The server spends more of a claim's time setting its statement up than
// running it, so the claims of a batch's jobs go as the rows of one
// statement, each with its item where the item's text is final: the
// statement claims the copies, reads their chats' moves, numbers the fresh
// ones in the order gathered and inserts the items whose chat has not moved.
// Each job then takes its own claims' rows, in the order they were gathered.
class PgClaimsAhead {
 public:
  // Gathers the claim of `key`, and `item` with it when given; false for one
  // the statement cannot carry (text holds no NUL byte), and for every later
  // copy of it in the batch, which their jobs then claim alone.
  bool Gather(const CopyKey& key, const NewItem* item);
  // Sends what was gathered as one statement, whose answer the first Take
  // reads; false when nothing went (nothing gathered, or the send failed),
  // and the jobs then claim alone.
  bool Send(PgConnection& db);
  // The row of `key`'s claim as the one-claim statement gives it (claimed
  // count, the chat's move, the item's number) and whether its item was
  // inserted; none when no claim of `key` was sent ahead.
  std::optional<PgRows> Take(PgConnection& db, const CopyKey& key);
  // Whether claims went out that no job took yet.
  bool Untaken() const { return !sent_.empty(); }
  void Clear();

 private:
  boost::json::array gathered_;
  std::vector<CopyKey> keys_;      // of gathered_, in its order
  std::vector<CopyKey> withheld_;  // left to their jobs, which claim them alone
  std::deque<CopyKey> sent_;       // sent, not taken yet
  bool answerOwed_ = false;        // the statement's answer is not read yet
  std::deque<std::vector<std::optional<std::string>>> rows_;
  MaybeError failure_;  // the statement's, given to each claim taken
};

}  // namespace queue
