// arguments.hpp -- ParseArguments: the command line of notify-relayctl read into one command
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ctl {

enum class Verb { Help, Check, Test, QueueStats, QueueList, QueueShow, QueueRetry, QueuePurge };

// One command as given: only the members its verb takes are set.
struct Command {
  Verb verb = Verb::Help;
  std::string configPath = "config.json";
  bool online = false;                    // check --online
  std::optional<std::string> route;       // test --route NAME
  bool givenUp = false;                   // queue list, retry, purge --given-up
  std::optional<std::string> chat;        // queue list, retry --chat ID
  std::vector<std::int64_t> ids;          // queue show, retry, purge ID…
  std::optional<std::int64_t> olderThan;  // queue purge --older-than, in seconds
};

// A command line that says nothing the tool can do, in the words to print.
struct UsageError {
  std::string message;
};

// Reads the arguments after the program's name.
std::variant<Command, UsageError> ParseArguments(std::span<const std::string_view> args);

// What --help prints.
extern const std::string_view kUsage;

}  // namespace ctl
