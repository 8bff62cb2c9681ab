// Any bytes as Rundeck's answer for an execution's output: the reader says what
// the answer is without failing, keeps at most the lines asked for, each without
// a line feed, and the block every parse mode writes of them is well-formed
// UTF-8 that the lines cannot close early, and is made to fit one message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "handlers/parse_mode.hpp"
#include "rundeck/execution_output.hpp"
#include "rundeck/log_tail_block.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t most = data[0] % 100 + 1;  // as log_tail.lines allows
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const rundeck::OutputAnswer answer = rundeck::ReadOutputAnswer(text, most);
  using State = rundeck::OutputAnswer::State;
  if (answer.state != State::Complete && !answer.lines.empty()) __builtin_trap();
  if (answer.state == State::Complete && answer.lines.empty()) __builtin_trap();
  if (answer.lines.size() > most || answer.retryBackoffMs < 0) __builtin_trap();
  for (const rundeck::TailLine& line : answer.lines) {
    if (line.text.find('\n') != std::string::npos) __builtin_trap();
  }
  for (const handlers::ParseMode mode : {handlers::ParseMode::Markdown, handlers::ParseMode::HTML,
                                         handlers::ParseMode::MarkdownV2}) {
    rundeck::LogTail tail;
    tail.lines = answer.lines;
    if (tail.lines.empty()) tail.unavailable = answer.why;
    const std::string block = rundeck::LogTailBlock(tail, mode);
    if (!utf8::IsValid(block)) __builtin_trap();
    if (mode == handlers::ParseMode::Markdown && !tail.lines.empty()) {
      // Only the block's own two fences.
      const std::size_t open = block.find("```\n");
      if (block.find("```", open + 3) != block.size() - 4) __builtin_trap();
    }
    rundeck::FitLogTail(tail, 4096,
                        [&] { return utf8::Utf16Units(rundeck::LogTailBlock(tail, mode)); });
    if (utf8::Utf16Units(rundeck::LogTailBlock(tail, mode)) > 4096 && !tail.lines.empty() &&
        tail.lines.back().text != "\u2026") {
      __builtin_trap();
    }
  }
  return 0;
}
