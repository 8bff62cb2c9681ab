// message_body.cpp -- the request body written by hand, escapes exactly as the Bot API is sent them
#include "handlers/message_body.hpp"

#include <optional>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace handlers {

// Appends to what `out` already holds, quotes included, so callers can build a body in one buffer.
void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t n = utf8::SequenceLength(text, i);
      // Only one byte is skipped, so a valid character right after a bad byte is still read from
      // its start.
      if (n == 0) {
        out.append("\\ufffd");
        i += 1;
      } else if (n == 3 && c == 0xE2 && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        // These two characters are the bytes E2 80 A8 and E2 80 A9, so the last byte alone tells
        // them apart.
        out.append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out.append("\\u00");
          hex::AppendByte(out, c, hex::Case::Lower);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

namespace {

// Plain falls in with Markdown only to complete the switch; writeBody leaves parse_mode out for it
// and does not call this.
std::string_view markupName(TextMarkup markup) {
  switch (markup) {
    case TextMarkup::HTML:
      return NameOf(ParseMode::HTML);
    case TextMarkup::MarkdownV2:
      return NameOf(ParseMode::MarkdownV2);
    case TextMarkup::Markdown:
    case TextMarkup::Plain:
      break;
  }
  return NameOf(ParseMode::Markdown);
}

// Both bodies come from one writer, so that their members stay in name order
// and are escaped alike; a send has no message id.
std::string writeBody(std::string_view chatID, std::optional<std::int64_t> messageId,
                      std::string_view text, const MessageOptions& options) {
  std::string body;
  // An estimate with an eighth of the text spare for escapes and 160 bytes for the fixed parts; a
  // longer body still fits, at the cost of another allocation.
  body.reserve(chatID.size() + text.size() + text.size() / 8 + options.replyMarkup.size() + 160);
  body.append("{\"chat_id\":");
  AppendJsonString(body, chatID);
  if (options.silent) body.append(",\"disable_notification\":true");
  if (messageId) body.append(",\"message_id\":").append(std::to_string(*messageId));
  if (options.threadID != 0) {
    body.append(",\"message_thread_id\":").append(std::to_string(options.threadID));
  }
  if (options.markup != TextMarkup::Plain) {
    body.append(",\"parse_mode\":\"").append(markupName(options.markup)).push_back('"');
  }
  // Goes in as it is, without quotes or escapes, so it must already be complete JSON, as
  // InlineKeyboard::Markup returns it. An empty one would leave the member without a value, hence
  // the check.
  if (!options.replyMarkup.empty()) body.append(",\"reply_markup\":").append(options.replyMarkup);
  if (options.replyTo != 0) {
    body.append(",\"reply_parameters\":{\"allow_sending_without_reply\":true,\"message_id\":")
        .append(std::to_string(options.replyTo))
        .push_back('}');
  }
  body.append(",\"text\":");
  AppendJsonString(body, text);
  body.push_back('}');
  return body;
}

}  // namespace

// Never gives Plain: a text without markup has to be asked for in the options.
TextMarkup MarkupOf(ParseMode mode) {
  switch (mode) {
    case ParseMode::HTML:
      return TextMarkup::HTML;
    case ParseMode::MarkdownV2:
      return TextMarkup::MarkdownV2;
    case ParseMode::Markdown:
      break;
  }
  return TextMarkup::Markdown;
}

std::string SendMessageBody(std::string_view chatID, std::string_view text,
                            const MessageOptions& options) {
  return writeBody(chatID, std::nullopt, text, options);
}

std::string EditMessageTextBody(std::string_view chatID, std::int64_t messageId,
                                std::string_view text, const MessageOptions& options) {
  // Starting from default options drops the topic, silence and reply of the caller's, since
  // writeBody omits each of them at its default. The buttons are only a view, which must stay
  // valid until the body is written.
  MessageOptions markupOnly;
  markupOnly.markup = options.markup;
  markupOnly.replyMarkup = options.replyMarkup;
  return writeBody(chatID, messageId, text, markupOnly);
}

}  // namespace handlers
