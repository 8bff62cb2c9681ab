// lane_tail.cpp -- the last lines of an execution's log, asked for once before its summary's first
// send
#include "base/log.hpp"
#include "handlers/message_body.hpp"
#include "queue/execution_message.hpp"
#include "queue/folding.hpp"
#include "queue/scheduler_impl.hpp"
#include "rundeck/log_tail_fetch.hpp"
#include "rundeck/log_tail_pending.hpp"

namespace queue {

asio::awaitable<void> DeliveryScheduler::Impl::keepLogTail(Lane& lane) {
  if (lane.window.empty() || !settings.rundeck.LogTail) co_return;
  const StoredItem& head = lane.window.front();
  // A template may leave the lines out of the summary; its reply still has them.
  std::optional<std::string> execution = rundeck::PendingExecution(head.text);
  if (!execution && head.run && head.run->reply) {
    execution = rundeck::PendingExecution(*head.run->reply);
  }
  if (!execution) co_return;
  const std::int64_t id = lane.window.front().id;
  rundeck::LogTail tail =
      co_await askedTails.Get(*execution, [&]() -> asio::awaitable<rundeck::LogTail> {
        // The request runs on the outbound client's thread: other lanes go on meanwhile.
        logger::Batch log;
        co_return co_await rundeck::FetchLogTail(client, settings.rundeck, *execution, log);
      });
  // The window may have been read again while Rundeck answered.
  StoredItem* item = nullptr;
  for (StoredItem& waiting : lane.window) {
    if (waiting.id == id) item = &waiting;
  }
  if (item == nullptr) co_return;
  const handlers::ParseMode mode = ModeOf(*item, settings.telegram);
  std::optional<std::string> reply;
  if (item->run && item->run->reply) {
    // As its status line was cut at intake: room is left for the link to the summary.
    item->run->reply = rundeck::WithLogTail(*item->run->reply, tail, mode,
                                            handlers::kMaxMessageUnits - kReplyLinkUnits);
    reply = item->run->reply;
  }
  item->text = rundeck::WithLogTail(item->text, std::move(tail), mode, handlers::kMaxMessageUnits);
  // Even unrecorded, the send goes with these lines; only a restart would ask again.
  WriteResult kept = co_await store.LogTailKept(id, item->text, std::move(reply));
  if (kept.error) logger::Print("Queue error: " + kept.error->message);
}

}  // namespace queue
