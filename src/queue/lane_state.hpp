// lane_state.hpp -- what a lane is doing at its chat, and what a stop, a turn, a slot and a send
// make of it
//
// A lane's coroutine awaits the store and the Bot API, and a stop may come at
// any of those awaits. Whether the lane may then send, must give its turn up,
// or keeps it until a send settles is decided here, by pure transitions on one
// value, so that a table can test every order in which they meet. The
// coroutine only performs what the value decides.
#pragma once

#include <chrono>
#include <cstdint>

namespace queue {

struct LaneState {
  using Clock = std::chrono::steady_clock;

  // What the lane awaits right now.
  enum class Doing {
    Nothing,
    Resting,     // nothing to send: asleep until woken
    TakingTurn,  // asking the store for its turn at the chat
    TakingSlot,  // asking the store for a slot within the flood limits
    Sending,     // a request is under way, until its outcome is written or owed
    GivingUp,    // the turn is being given back to the store
  };

  // What the lane does next, once what it awaits is back.
  enum class Next {
    Work,        // read its items, take a turn and a slot as they need
    Send,        // the slot is granted: the request goes now
    GiveUpTurn,  // stopping with a turn and nothing to settle: another relay takes the chat at once
    KeepTurn,    // an outcome is to settle: nothing else starts, and a stop gives the turn up after
    Wait,        // stopping with no turn: nothing more starts
  };

  explicit LaneState(bool sharedStore = false) : shared(sharedStore) {}

  bool shared;                    // relays share the store, and take turns at the chat
  bool stopping = false;          // a clean stop began
  bool owes = false;              // the last outcome is not in the store yet
  bool lost = false;              // the turn ran out unseen: the window is another relay's
  bool slotGranted = false;       // a request may go now
  std::int64_t turn = 0;          // the turn held at the chat; 0 for none
  Clock::time_point heldUntil{};  // until when the turn lasts for certain
  Doing doing = Doing::Nothing;

  [[nodiscard]] LaneState Stop() const;
  [[nodiscard]] LaneState AskTurn() const;
  // `number` 0: another relay has the chat. `until` counts from before the ask.
  [[nodiscard]] LaneState TurnAnswered(std::int64_t number, Clock::time_point until) const;
  // The store could not say: what was held before stays held until it runs out.
  [[nodiscard]] LaneState TurnUnanswered() const;
  [[nodiscard]] LaneState TurnRenewed(std::int64_t number, Clock::time_point until) const;
  [[nodiscard]] LaneState TurnLost() const;
  // The window was read again after a lost turn.
  [[nodiscard]] LaneState ReadAfresh() const;
  [[nodiscard]] LaneState AskSlot() const;
  [[nodiscard]] LaneState SlotAnswered(bool granted) const;
  [[nodiscard]] LaneState SendStarted() const;
  // The send's outcome is written, or kept as owed: the request is over either way.
  [[nodiscard]] LaneState SendSettled() const;
  [[nodiscard]] LaneState Owing(bool owed) const;
  [[nodiscard]] LaneState GivingUpTurn() const;
  [[nodiscard]] LaneState TurnGivenUp() const;
  [[nodiscard]] LaneState Rest(bool resting) const;

  [[nodiscard]] Next next() const;
  // The turn lasts long enough for a request of the usual length to end within it.
  [[nodiscard]] bool Holds(Clock::time_point now, Clock::duration lease) const;
  // What a clean stop waits for: a request or a write still to settle, or a
  // turn still to be given up (or being asked for, and perhaps granted).
  [[nodiscard]] bool StillToFinish() const;

  bool operator==(const LaneState&) const = default;

 private:
  // A transition: this value with `change` made to a copy.
  template <typename Change>
  LaneState changed(Change change) const {
    LaneState s = *this;
    change(s);
    return s;
  }
};

}  // namespace queue
