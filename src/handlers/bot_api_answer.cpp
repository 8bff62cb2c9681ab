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

}  // namespace

AnswerVerdict ReadBotApiAnswer(long status, std::string_view body, std::string_view retryAfter) {
  AnswerVerdict v;
  if (status == 200) {
    v.kind = AnswerVerdict::Kind::Delivered;
    return v;
  }
  boost::json::error_code ec;
  const boost::json::value answer = boost::json::parse(body, ec);
  const boost::json::object* root = ec ? nullptr : answer.if_object();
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
  if (v.description.find("can't parse entities") != std::string::npos) {
    v.kind = AnswerVerdict::Kind::MarkupRefused;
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
