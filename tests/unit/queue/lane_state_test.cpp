// lane_state_test.cpp -- a lane's turn, slot and send against a stop at every point, by a table
#include "queue/lane_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using queue::LaneState;
using Next = LaneState::Next;
using Clock = LaneState::Clock;
using std::chrono::seconds;

const Clock::time_point kAsked = Clock::time_point{} + seconds(1000);
constexpr seconds kLease{30};
constexpr std::int64_t kTurn = 7;

// Where the stop comes among the lane's three awaits: before, during or after each.
enum class StopAt {
  BeforeTurn,
  DuringTurn,
  AfterTurn,  // and before the slot is asked for
  DuringSlot,
  AfterSlot,  // the slot granted, the request not yet started
  DuringSend,
  AfterSend,
};

struct Case {
  StopAt stop;
  bool turnGranted;
  bool slotGranted;
  std::string done;  // what the lane performed, in order
};

// Plays one round of a lane on a shared store as its loop does: each await is
// asked for, the stop may come while it is out, and the answer's transition
// follows; what happens next is only what the state says.
class Round {
 public:
  explicit Round(StopAt at) : at_(at) {}

  std::string Play(bool turnGranted, bool slotGranted) {
    stopIf(StopAt::BeforeTurn);
    if (s_.next() == Next::Work) {
      s_ = s_.AskTurn();
      stopIf(StopAt::DuringTurn);
      s_ = s_.TurnAnswered(turnGranted ? kTurn : 0, kAsked + kLease);
      did("turn");
      if (s_.stopping && s_.turn != 0) {
        EXPECT_EQ(s_.next(), Next::GiveUpTurn) << "a turn granted to a stopping lane goes at once";
      }
    }
    stopIf(StopAt::AfterTurn);
    if (s_.next() == Next::Work && s_.turn != 0) {
      s_ = s_.AskSlot();
      stopIf(StopAt::DuringSlot);
      s_ = s_.SlotAnswered(slotGranted);
      did("slot");
      stopIf(StopAt::AfterSlot);
      if (s_.next() == Next::Send) {
        EXPECT_FALSE(s_.stopping) << "a request starts after the stop";
        s_ = s_.SendStarted();
        did("send");
        stopIf(StopAt::DuringSend);
        if (s_.stopping) {
          EXPECT_EQ(s_.next(), Next::KeepTurn) << "the turn goes before the send settles";
        }
        s_ = s_.SendSettled();
      }
    }
    // Stops that come later than this round's awaits come now.
    for (StopAt later :
         {StopAt::DuringSlot, StopAt::AfterSlot, StopAt::DuringSend, StopAt::AfterSend}) {
      stopIf(later);
    }
    finish();
    return done_;
  }

 private:
  void stopIf(StopAt here) {
    if (here != at_ || s_.stopping) return;
    s_ = s_.Stop();
    // A lane that holds a turn, or may be granted one, keeps the stop waiting.
    const bool mayHold = s_.turn != 0 || s_.doing == LaneState::Doing::TakingTurn;
    EXPECT_EQ(s_.StillToFinish(), mayHold || s_.doing == LaneState::Doing::Sending);
  }

  void did(const std::string& what) { done_ += done_.empty() ? what : " " + what; }

  // The lane's loop after the round: a stopping lane gives its turn up and waits.
  void finish() {
    ASSERT_TRUE(s_.stopping);
    if (s_.next() == Next::GiveUpTurn) {
      s_ = s_.GivingUpTurn();
      EXPECT_TRUE(s_.StillToFinish()) << "the stop waits for the turn to be given up";
      s_ = s_.TurnGivenUp();
      did("give-up");
    }
    EXPECT_EQ(s_.next(), Next::Wait);
    EXPECT_EQ(s_.turn, 0) << "a clean stop left a turn held";
    EXPECT_FALSE(s_.StillToFinish());
  }

  StopAt at_;
  LaneState s_{true};
  std::string done_;
};

TEST(LaneState, AStopAtEveryPointOfTurnSlotAndSend) {
  const std::vector<Case> cases = {
      // Granted turn and slot.
      {StopAt::BeforeTurn, true, true, ""},
      {StopAt::DuringTurn, true, true, "turn give-up"},
      {StopAt::AfterTurn, true, true, "turn give-up"},
      {StopAt::DuringSlot, true, true, "turn slot give-up"},
      {StopAt::AfterSlot, true, true, "turn slot give-up"},
      {StopAt::DuringSend, true, true, "turn slot send give-up"},
      {StopAt::AfterSend, true, true, "turn slot send give-up"},
      // The slot refused, or not yet due.
      {StopAt::BeforeTurn, true, false, ""},
      {StopAt::DuringTurn, true, false, "turn give-up"},
      {StopAt::AfterTurn, true, false, "turn give-up"},
      {StopAt::DuringSlot, true, false, "turn slot give-up"},
      {StopAt::AfterSlot, true, false, "turn slot give-up"},
      {StopAt::DuringSend, true, false, "turn slot give-up"},
      {StopAt::AfterSend, true, false, "turn slot give-up"},
      // Another relay has the turn: nothing to give up.
      {StopAt::BeforeTurn, false, true, ""},
      {StopAt::DuringTurn, false, true, "turn"},
      {StopAt::AfterTurn, false, true, "turn"},
      {StopAt::DuringSlot, false, true, "turn"},
      {StopAt::AfterSlot, false, true, "turn"},
      {StopAt::DuringSend, false, true, "turn"},
      {StopAt::AfterSend, false, true, "turn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "stop at " << static_cast<int>(c.stop) << ", turn "
                                    << c.turnGranted << ", slot " << c.slotGranted);
    Round round(c.stop);
    EXPECT_EQ(round.Play(c.turnGranted, c.slotGranted), c.done);
  }
}

TEST(LaneState, ATurnLostWhileTheSlotIsAskedForSendsNothing) {
  LaneState s = LaneState(true).TurnAnswered(kTurn, kAsked + kLease).AskSlot();
  s = s.TurnLost().SlotAnswered(true);
  EXPECT_EQ(s.next(), Next::Work);
  EXPECT_TRUE(s.lost);
  EXPECT_EQ(s.turn, 0);
  EXPECT_EQ(s.ReadAfresh().lost, false);
}

TEST(LaneState, AnOwedOutcomeKeepsTheTurnUntilItIsWritten) {
  LaneState s = LaneState(true).TurnAnswered(kTurn, kAsked + kLease).AskSlot().SlotAnswered(true);
  s = s.SendStarted().Owing(true).SendSettled();
  EXPECT_TRUE(s.StillToFinish());
  s = s.Stop();
  EXPECT_EQ(s.next(), Next::KeepTurn);
  EXPECT_TRUE(s.StillToFinish());
  s = s.Owing(false);
  EXPECT_EQ(s.next(), Next::GiveUpTurn);
  EXPECT_TRUE(s.StillToFinish());
  s = s.GivingUpTurn().TurnGivenUp();
  EXPECT_EQ(s.next(), Next::Wait);
  EXPECT_FALSE(s.StillToFinish());
}

TEST(LaneState, WithoutAStop_OnlySendsAndOwedOutcomesAreWaitedFor) {
  const LaneState holding = LaneState(true).TurnAnswered(kTurn, kAsked + kLease);
  EXPECT_FALSE(holding.StillToFinish());
  EXPECT_FALSE(holding.AskTurn().StillToFinish());
  EXPECT_FALSE(holding.GivingUpTurn().StillToFinish());
  EXPECT_TRUE(holding.AskSlot().SlotAnswered(true).SendStarted().StillToFinish());
  EXPECT_EQ(holding.next(), Next::Work);
}

TEST(LaneState, ATurnLastsForARequestOnlyWithHalfOfItLeft) {
  const LaneState s = LaneState(true).TurnAnswered(kTurn, kAsked + kLease);
  EXPECT_TRUE(s.Holds(kAsked, kLease));
  EXPECT_TRUE(s.Holds(kAsked + kLease / 2 - seconds(1), kLease));
  EXPECT_FALSE(s.Holds(kAsked + kLease / 2, kLease));
  EXPECT_FALSE(LaneState(true).Holds(kAsked, kLease));
  // A renewal of another turn than the one held says nothing of it.
  EXPECT_EQ(s.TurnRenewed(kTurn + 1, kAsked + 2 * kLease), s);
  EXPECT_TRUE(s.TurnRenewed(kTurn, kAsked + 2 * kLease).Holds(kAsked + kLease, kLease));
}

TEST(LaneState, AloneTheRelayNeedsNoTurnAndAStopStartsNothing) {
  const LaneState alone(false);
  EXPECT_EQ(alone.SlotAnswered(true).next(), Next::Send);
  EXPECT_EQ(alone.SlotAnswered(false).next(), Next::Work);
  EXPECT_EQ(alone.Stop().SlotAnswered(true).next(), Next::Wait);
  EXPECT_EQ(alone.SlotAnswered(true).Stop().next(), Next::Wait);
  EXPECT_FALSE(alone.Stop().StillToFinish());
  const LaneState sending = alone.SlotAnswered(true).SendStarted().Stop();
  EXPECT_EQ(sending.next(), Next::KeepTurn);
  EXPECT_EQ(sending.SendSettled().next(), Next::Wait);
  // A shared store's lane gets no slot without a turn.
  EXPECT_EQ(LaneState(true).SlotAnswered(true).next(), Next::Work);
}

}  // namespace
