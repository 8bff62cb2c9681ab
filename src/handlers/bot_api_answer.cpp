// bot_api_answer.cpp -- the Bot API's answer read from any bytes, its waits kept within bounds
#include "handlers/bot_api_answer.hpp"

#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>

namespace handlers {
namespace {

// Seconds as the answer gave them, rounded up so that a fraction still waits,
// and clamped; absurd values (negative, huge, not finite) end at a bound.
std::chrono::seconds clamped(double seconds) {
  if (std::isnan(seconds) || seconds < static_cast<double>(kShortestWait.count())) {
    return kShortestWait;
  }
  if (seconds > static_cast<double>(kLongestWait.count())) return kLongestWait;
  return std::chrono::seconds(static_cast<long long>(std::ceil(seconds)));
}

std::optional<std::chrono::seconds> waitFrom(const boost::json::object* parameters,
                                             std::string_view header) {
  if (parameters != nullptr) {
    if (const boost::json::value* v = parameters->if_contains("retry_after");
        v != nullptr && v->is_number()) {
      return clamped(v->to_number<double>());
    }
  }
  // Only the delta-seconds form: the Bot API never sends a date here.
  long long seconds = 0;
  const auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), seconds);
  if (ec == std::errc() && end == header.data() + header.size() && !header.empty()) {
    return clamped(static_cast<double>(seconds));
  }
  if (ec == std::errc::result_out_of_range) return kLongestWait;
  return std::nullopt;
}

// A message id of 0 or below could only come from a broken answer, and 0 is what
// callers take for "no message"; a number with a fraction or an exponent is no id.
std::optional<std::int64_t> messageIdFrom(const boost::json::object* root) {
  if (root == nullptr) return std::nullopt;
  const boost::json::value* result = root->if_contains("result");
  const boost::json::object* message = result != nullptr ? result->if_object() : nullptr;
  if (message == nullptr) return std::nullopt;
  const boost::json::value* id = message->if_contains("message_id");
  if (id == nullptr || !id->is_int64() || id->get_int64() <= 0) return std::nullopt;
  return id->get_int64();
}

bool mentions(std::string_view description, std::string_view words) {
  return description.find(words) != std::string_view::npos;
}

}  // namespace

AnswerVerdict ReadBotApiAnswer(long status, std::string_view body, std::string_view retryAfter) {
  AnswerVerdict v;
  boost::json::error_code ec;
  const boost::json::value answer = boost::json::parse(body, ec);
  const boost::json::object* root = ec ? nullptr : answer.if_object();
  if (status == 200) {
    v.kind = AnswerVerdict::Kind::Delivered;
    v.messageId = messageIdFrom(root);
    return v;
  }
  const boost::json::object* parameters = nullptr;
  if (root != nullptr) {
    if (const boost::json::value* d = root->if_contains("description"); d && d->is_string()) {
      v.description = d->get_string();
    }
    if (const boost::json::value* p = root->if_contains("parameters")) parameters = p->if_object();
  }
  if (status == 429) {
    v.kind = AnswerVerdict::Kind::RateLimited;
    v.wait = waitFrom(parameters, retryAfter);
    return v;
  }
  if (status != 400) {
    v.kind = AnswerVerdict::Kind::Failed;
    return v;
  }
  if (mentions(v.description, "can't parse entities")) {
    v.kind = AnswerVerdict::Kind::MarkupRefused;
    return v;
  }
  if (mentions(v.description, "message is not modified")) {
    v.kind = AnswerVerdict::Kind::NotModified;
    return v;
  }
  if (mentions(v.description, "message to edit not found") ||
      mentions(v.description, "message can't be edited")) {
    v.kind = AnswerVerdict::Kind::MessageGone;
    return v;
  }
  if (parameters != nullptr) {
    if (const boost::json::value* m = parameters->if_contains("migrate_to_chat_id")) {
      if (m->is_int64()) {
        v.kind = AnswerVerdict::Kind::ChatMoved;
        v.newChatId = std::to_string(m->get_int64());
        return v;
      }
    }
  }
  v.kind = AnswerVerdict::Kind::Refused;
  return v;
}

}  // namespace handlers
