// lane_state.cpp -- the transitions of a lane's state at its chat
#include "queue/lane_state.hpp"

namespace queue {

// Works out how a lane's state changes as each await begins and ends, and what the lane may do
// next. Each transition edits a copy, so the caller must store the result for it to count. Asking
// sets `doing` and the answer clears it, while `next` and `StillToFinish` read the flags left
// behind.
LaneState LaneState::Stop() const {
  return changed([&](LaneState& s) {
    s.stopping = true;
    // A slot granted before the stop is not used: once the turn may have been
    // given up, another relay may send the same items.
    s.slotGranted = false;
  });
}

LaneState LaneState::AskTurn() const {
  return changed([&](LaneState& s) { s.doing = Doing::TakingTurn; });
}

LaneState LaneState::TurnAnswered(std::int64_t number, Clock::time_point until) const {
  return changed([&](LaneState& s) {
    s.doing = Doing::Nothing;
    s.turn = number;
    s.heldUntil = number != 0 ? until : Clock::time_point{};
  });
}

LaneState LaneState::TurnUnanswered() const {
  return changed([&](LaneState& s) { s.doing = Doing::Nothing; });
}

LaneState LaneState::TurnRenewed(std::int64_t number, Clock::time_point until) const {
  return changed([&](LaneState& s) {
    // An answer that comes after the turn ended or changed number extends nothing.
    if (number != 0 && number == turn) s.heldUntil = until;
  });
}

LaneState LaneState::TurnLost() const {
  return changed([&](LaneState& s) {
    s.turn = 0;
    s.heldUntil = {};
    // Stays set until ReadAfresh, and no slot is granted meanwhile.
    s.lost = true;
    s.slotGranted = false;
  });
}

LaneState LaneState::ReadAfresh() const {
  return changed([&](LaneState& s) { s.lost = false; });
}

LaneState LaneState::AskSlot() const {
  return changed([&](LaneState& s) { s.doing = Doing::TakingSlot; });
}

LaneState LaneState::SlotAnswered(bool granted) const {
  return changed([&](LaneState& s) {
    s.doing = Doing::Nothing;
    // The grant may arrive after a stop or a lost turn. Without a shared store, turn stays 0 and
    // does not matter.
    s.slotGranted = granted && !stopping && !lost && (!shared || turn != 0);
  });
}

LaneState LaneState::SendStarted() const {
  return changed([&](LaneState& s) {
    s.doing = Doing::Sending;
    // One slot covers one request; left set, `next` would answer Send again.
    s.slotGranted = false;
  });
}

LaneState LaneState::SendSettled() const {
  return changed([&](LaneState& s) { s.doing = Doing::Nothing; });
}

LaneState LaneState::Owing(bool owed) const {
  return changed([&](LaneState& s) { s.owes = owed; });
}

LaneState LaneState::GivingUpTurn() const {
  return changed([&](LaneState& s) {
    s.doing = Doing::GivingUp;
    // Cleared before the store answers, so `next` does not ask for the same release twice.
    s.turn = 0;
    s.heldUntil = {};
    s.slotGranted = false;
  });
}

LaneState LaneState::TurnGivenUp() const {
  return changed([&](LaneState& s) { s.doing = Doing::Nothing; });
}

LaneState LaneState::Rest(bool resting) const {
  return changed([&](LaneState& s) { s.doing = resting ? Doing::Resting : Doing::Nothing; });
}

LaneState::Next LaneState::next() const {
  // What is under way settles first, under the turn it went in.
  if (doing == Doing::Sending || owes) return Next::KeepTurn;
  if (slotGranted) return Next::Send;
  if (!stopping) return Next::Work;
  return turn != 0 ? Next::GiveUpTurn : Next::Wait;
}

bool LaneState::Holds(Clock::time_point now, Clock::duration lease) const {
  // With a 60 s lease, 31 s left is enough and 30 s is not.
  return turn != 0 && heldUntil - now > lease / 2;
}

bool LaneState::StillToFinish() const {
  if (doing == Doing::Sending || owes) return true;
  // A turn being asked for counts although `turn` may still be 0.
  return stopping && (turn != 0 || doing == Doing::TakingTurn || doing == Doing::GivingUp);
}

}  // namespace queue
