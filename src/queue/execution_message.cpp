// execution_message.cpp -- which request an item of an execution makes, and its reply's text
#include "queue/execution_message.hpp"

#include <algorithm>

namespace queue {

MessageKind KindOf(const StoredItem& item, std::int64_t sendAnew) {
  if (!item.run) return MessageKind::Send;
  if (item.run->replyTo != 0) return MessageKind::Reply;
  if (item.run->messageId != 0 && item.id != sendAnew) return MessageKind::Edit;
  return MessageKind::Send;
}

std::string ReplyText(const ItemRun& run, std::string_view chatId) {
  std::string text = run.reply.value_or("");
  // t.me/c/ links take a supergroup's or channel's id without its "-100".
  constexpr std::string_view kSupergroup = "-100";
  const std::string_view digits = chatId.substr(std::min(chatId.size(), kSupergroup.size()));
  if (chatId.substr(0, kSupergroup.size()) == kSupergroup && !digits.empty() &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    text.append("\n\U0001F517 [Updated summary](https://t.me/c/")
        .append(digits)
        .append("/")
        .append(std::to_string(run.replyTo))
        .append(")");
  }
  return text;
}

std::string_view KindName(MessageKind kind) {
  switch (kind) {
    case MessageKind::Edit:
      return "edit";
    case MessageKind::Reply:
      return "reply";
    case MessageKind::Send:
      break;
  }
  return "send";
}

}  // namespace queue
