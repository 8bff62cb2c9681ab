// fuzz_bot_api_answer.cpp -- any bytes read as a Bot API answer
//
// The first two bytes pick the status code and the length of a Retry-After
// value, the rest is the header value and the body.
// Every answer reads as one verdict whose wait, if any, stays within bounds,
// and whose message id, if any, is positive and belongs to a delivered message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "handlers/bot_api_answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr long kStatuses[] = {200, 400, 429, 401, 403, 404, 500, 502, 0, 999};
  const long status = kStatuses[data[0] % std::size(kStatuses)];
  const size_t headerLength = std::min<size_t>(data[1] % 32, size - 2);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const handlers::AnswerVerdict v =
      handlers::ReadBotApiAnswer(status, rest.substr(headerLength), rest.substr(0, headerLength));
  if (v.wait && (*v.wait < handlers::kShortestWait || *v.wait > handlers::kLongestWait)) {
    __builtin_trap();
  }
  if (v.wait && v.kind != handlers::AnswerVerdict::Kind::RateLimited) __builtin_trap();
  if ((v.kind == handlers::AnswerVerdict::Kind::ChatMoved) == v.newChatId.empty()) __builtin_trap();
  if (v.messageId && (*v.messageId <= 0 || v.kind != handlers::AnswerVerdict::Kind::Delivered)) {
    __builtin_trap();
  }
  return 0;
}
