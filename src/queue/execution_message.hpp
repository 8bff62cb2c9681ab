// execution_message.hpp -- one message per execution: whether an item is sent, edits or replies
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "handlers/parse_mode.hpp"
#include "queue/store.hpp"

namespace queue {

// What the request for an item does in its chat.
enum class MessageKind {
  Send,   // a new message (folded with others, perhaps)
  Edit,   // editMessageText of the message its execution's first summary became
  Reply,  // after its edit: the short reply that makes the sound an edit does not
};

// `sendAnew`: the item whose message to edit is gone, so it goes as a new one.
MessageKind KindOf(const StoredItem& item, std::int64_t sendAnew);

// What the link to the edited message may take of a reply, at most: the link of
// the longest public name Telegram allows (32 letters) or supergroup id, and
// of the highest message id, is under 90 UTF-16 units.
inline constexpr std::size_t kReplyLinkUnits = 100;

// The reply's text: its status line, and a link to the edited message where
// the chat has links (a supergroup or channel, by id or by public name) and
// the message still fits into one.
// The link is written in `mode`, as the status line is.
std::string ReplyText(const ItemRun& run, std::string_view chatId,
                      handlers::ParseMode mode = handlers::ParseMode::Markdown);

// As the log and the metrics name the kind.
std::string_view KindName(MessageKind kind);

}  // namespace queue
