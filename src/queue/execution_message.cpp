// execution_message.cpp -- which request an item of an execution makes, and its reply's text
#include "queue/execution_message.hpp"

#include <algorithm>

#include "handlers/message_body.hpp"
#include "handlers/visible_length.hpp"

namespace queue {

MessageKind KindOf(const StoredItem& item, std::int64_t sendAnew) {
  if (!item.run) return MessageKind::Send;
  if (item.run->replyTo != 0) return MessageKind::Reply;
  if (item.run->messageId != 0 && item.id != sendAnew) return MessageKind::Edit;
  return MessageKind::Send;
}

namespace {

bool allOf(std::string_view text, bool (*ok)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), ok);
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameLetter(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Where t.me shows message `id` of a chat: a supergroup or channel by its id
// without the "-100", or a public one by its name; other chats have no links.
std::string linkTo(std::string_view chatId, std::int64_t id) {
  constexpr std::string_view kSupergroup = "-100";
  std::string_view place;
  if (chatId.substr(0, kSupergroup.size()) == kSupergroup &&
      allOf(chatId.substr(std::min(chatId.size(), kSupergroup.size())), isDigit)) {
    place = chatId.substr(kSupergroup.size());
    return "https://t.me/c/" + std::string(place) + "/" + std::to_string(id);
  }
  if (chatId.substr(0, 1) == "@" && allOf(chatId.substr(1), isNameLetter)) {
    return "https://t.me/" + std::string(chatId.substr(1)) + "/" + std::to_string(id);
  }
  return {};
}

}  // namespace

std::string ReplyText(const ItemRun& run, std::string_view chatId, handlers::ParseMode mode) {
  std::string text = run.reply.value_or("");
  const std::string link = linkTo(chatId, run.replyTo);
  if (link.empty()) return text;
  std::string linked = text + "\n\U0001F517 ";
  handlers::AppendLink(linked, "Updated summary", link, mode, false);
  // Only a chat id longer than any Telegram gives could leave no room for the link.
  if (handlers::MessageUnits(linked, mode) > handlers::kMaxMessageUnits) return text;
  return linked;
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
