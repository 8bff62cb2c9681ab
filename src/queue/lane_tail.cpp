// lane_tail.cpp -- the last lines of an execution's log, asked for once before its summary's first
// send
#include "base/log.hpp"
#include "handlers/message_body.hpp"
#include "queue/folding.hpp"
#include "queue/scheduler_impl.hpp"
#include "rundeck/log_tail_fetch.hpp"
#include "rundeck/log_tail_pending.hpp"

namespace queue {

asio::awaitable<void> DeliveryScheduler::Impl::keepLogTail(Lane& lane) {
  if (lane.window.empty() || !settings.rundeck.LogTail) co_return;
  std::optional<std::string> execution = rundeck::PendingExecution(lane.window.front().text);
  if (!execution) co_return;
  const std::int64_t id = lane.window.front().id;
  rundeck::LogTail tail;
  {
    // The request runs on the outbound client's thread: other lanes go on meanwhile.
    logger::Batch log;
    tail = co_await rundeck::FetchLogTail(client, settings.rundeck, *execution, log);
  }
  // The window may have been read again while Rundeck answered.
  StoredItem* item = nullptr;
  for (StoredItem& waiting : lane.window) {
    if (waiting.id == id) item = &waiting;
  }
  if (item == nullptr) co_return;
  item->text = rundeck::WithLogTail(item->text, std::move(tail), ModeOf(*item, settings.telegram),
                                    handlers::kMaxMessageUnits);
  // Even unrecorded, the send goes with these lines; only a restart would ask again.
  WriteResult kept = co_await store.LogTailKept(id, item->text);
  if (kept.error) logger::Print("Queue error: " + kept.error->message);
}

}  // namespace queue
