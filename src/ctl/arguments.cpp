// arguments.cpp -- the command line read into one command, every mistake named
#include "ctl/arguments.hpp"

#include <limits>

#include "ctl/duration.hpp"

namespace ctl {

// Turns the tool's arguments into one Command or one UsageError, and holds the help text.
// ParseArguments takes out --config wherever it stands and gathers the other words, the first of
// which chooses the command. Words after "queue" go to queueCommand, which sets the verb, has
// queueOptions read the rest and then checks the combination. The first mistake found ends the
// reading, and nothing is opened or sent here. Words are handled as views, and copied into strings
// where the Command keeps them.
const std::string_view kUsage =
    R"(Usage: notify-relayctl [--config PATH] COMMAND

Reads config.json from the working directory, or PATH, as the relay does.

Commands:
  check                  what the relay would refuse, unknown keys, and settings
                         that cannot deliver; one line per finding
  check --online         the same, then asks the Bot API about the token and
                         every chat the settings name
  test [--route NAME]    sends a test message to every target, or to one route's
  queue stats            pending, given up and the oldest pending age, per chat
  queue list [--given-up] [--chat ID]
                         the items waiting (or given up), one line each
  queue show ID          the text of one item
  queue retry ID... | --given-up [--chat ID]
                         given-up items back to pending; the running relay sends them
  queue purge ID... | --given-up [--older-than AGE]
                         deletes given-up items; AGE such as 30m, 12h, 7d, 2w

Exit status: 0 all is well, 1 a finding or a failure, 2 a usage mistake.
)";

namespace {

using Args = std::span<const std::string_view>;

UsageError usage(std::string message) { return {std::move(message)}; }

// Gives the id as a number from 1 up, or none for text such as "", "0", "007" or "+5".
std::optional<std::int64_t> itemId(std::string_view text) {
  // As the list prints it: digits alone, no sign and no leading zero.
  if (text.empty() || text.size() > 19 || text.front() == '0') return std::nullopt;
  std::int64_t id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before the multiplication, because signed overflow is undefined. The greatest value
    // is 9223372036854775807: with `id` at 922337203685477580 a final 7 passes, as (max - 7) / 10
    // is that same number, while a final 8 gives 922337203685477579 and is refused.
    if (id > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  return id;
}

// The value after an option, or the mistake of its absence.
std::variant<std::string_view, UsageError> valueOf(Args args, std::size_t& at,
                                                   std::string_view option) {
  if (at + 1 >= args.size() || args[at + 1].empty()) {
    return usage(std::string(option) + " needs a value");
  }
  // Moves `at` onto the value, so that the caller's loop steps past it. The value may itself begin
  // with '-', as a negative chat id does.
  return args[++at];
}

// The options and ids after "queue VERB"; `allowed` names the options it takes.
std::optional<UsageError> queueOptions(Args args, std::string_view verb, bool takesIds,
                                       std::initializer_list<std::string_view> allowed,
                                       Command& c) {
  const auto allows = [&](std::string_view o) {
    for (std::string_view a : allowed) {
      if (a == o) return true;
    }
    return false;
  };
  for (std::size_t at = 0; at < args.size(); ++at) {
    const std::string_view a = args[at];
    if (a.starts_with("-")) {
      // Refused before its value is looked at, so an option that belongs to another verb is called
      // unknown rather than incomplete.
      if (!allows(a)) {
        return usage("queue " + std::string(verb) + ": unknown option \"" + std::string(a) + "\"");
      }
      if (a == "--given-up") {
        c.givenUp = true;
        continue;
      }
      auto value = valueOf(args, at, a);
      if (auto* e = std::get_if<UsageError>(&value)) return *e;
      const std::string_view v = std::get<std::string_view>(value);
      // Of the options that callers allow, only --chat and --older-than get this far, so the
      // branches below take anything else to be --older-than. A new option with a value needs a
      // branch of its own here. When an option is repeated, the last value stays.
      if (a == "--chat") {
        c.chat = std::string(v);
      } else if (const std::optional<std::int64_t> age = ParseDuration(v)) {
        c.olderThan = age;
      } else {
        return usage("--older-than: \"" + std::string(v) +
                     "\" is not an age (a whole number and a unit: 30m, 12h, 7d, 2w)");
      }
      continue;
    }
    // For a verb that takes no ids, any bare word ends up as a mistake.
    const std::optional<std::int64_t> id = takesIds ? itemId(a) : std::nullopt;
    if (!id) {
      return usage("queue " + std::string(verb) + ": \"" + std::string(a) +
                   (takesIds ? "\" is not an item id" : "\" is not an option"));
    }
    // Ids keep the order given, and a repeated one is kept twice.
    c.ids.push_back(*id);
  }
  return std::nullopt;
}

// Receives the Command by value with configPath already set, and returns it with the verb and its
// options added.
std::variant<Command, UsageError> queueCommand(Args args, Command c) {
  if (args.empty()) return usage("queue needs a command: stats, list, show, retry or purge");
  const std::string_view verb = args[0];
  const Args rest = args.subspan(1);
  std::optional<UsageError> e;
  if (verb == "stats") {
    c.verb = Verb::QueueStats;
    e = queueOptions(rest, verb, false, {}, c);
  } else if (verb == "list") {
    c.verb = Verb::QueueList;
    e = queueOptions(rest, verb, false, {"--given-up", "--chat"}, c);
  } else if (verb == "show") {
    c.verb = Verb::QueueShow;
    e = queueOptions(rest, verb, true, {}, c);
    // An earlier mistake keeps its own message. Since repeats are kept, "show 5 5" counts as two
    // ids and is refused.
    if (!e && c.ids.size() != 1) e = usage("queue show needs one item id");
  } else if (verb == "retry" || verb == "purge") {
    const bool retry = verb == "retry";
    c.verb = retry ? Verb::QueueRetry : Verb::QueuePurge;
    if (retry) {
      e = queueOptions(rest, verb, true, {"--given-up", "--chat"}, c);
    } else {
      e = queueOptions(rest, verb, true, {"--given-up", "--older-than"}, c);
    }
    // Retry does not allow --older-than and purge does not allow --chat, so at most one of the two
    // is set, and the message below can tell which.
    const bool filtered = c.chat || c.olderThan;
    // The two sides are equal when neither or both were given. No ids and no --given-up compares
    // true with true; ids together with --given-up compares false with false.
    if (!e && c.ids.empty() == !c.givenUp) {
      e = usage("queue " + std::string(verb) + " needs item ids or --given-up, one of the two");
    } else if (!e && filtered && !c.givenUp) {
      e = usage("queue " + std::string(verb) + ": " + (c.chat ? "--chat" : "--older-than") +
                " goes with --given-up");
    }
  } else {
    return usage("queue: unknown command \"" + std::string(verb) +
                 "\" (known: stats, list, show, retry, purge)");
  }
  if (e) return *e;
  return c;
}

}  // namespace

std::variant<Command, UsageError> ParseArguments(Args given) {
  Command c;
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < given.size(); ++at) {
    const std::string_view a = given[at];
    // The verb is set only after this loop, so "queue purge 5 --help" asks for the help text and
    // purges nothing. Right after --config, though, the word is taken as the path.
    if (a == "--help" || a == "-h") return c;  // Verb::Help
    if (a == "--config") {
      auto value = valueOf(given, at, a);
      if (auto* e = std::get_if<UsageError>(&value)) return *e;
      c.configPath = std::string(std::get<std::string_view>(value));
    } else if (a.starts_with("--config=") && a.size() > 9) {
      // 9 is the length of "--config=". With nothing after the sign, the argument joins the other
      // words and is refused there as unknown.
      c.configPath = std::string(a.substr(9));
    } else {
      words.push_back(a);
    }
  }
  if (words.empty()) return usage("a command is needed: check, test or queue");
  const std::string_view verb = words[0];
  // A view into `words`, which lives until this function returns.
  const Args rest = Args(words).subspan(1);
  if (verb == "queue") return queueCommand(rest, std::move(c));
  if (verb == "check") {
    c.verb = Verb::Check;
    for (std::string_view a : rest) {
      if (a != "--online") return usage("check: unknown option \"" + std::string(a) + "\"");
      c.online = true;
    }
    return c;
  }
  if (verb == "test") {
    c.verb = Verb::Test;
    for (std::size_t at = 0; at < rest.size(); ++at) {
      if (rest[at] != "--route") {
        return usage("test: unknown option \"" + std::string(rest[at]) + "\"");
      }
      // An empty name is refused here as a missing value, and of several --route options the last
      // one counts.
      auto value = valueOf(rest, at, "--route");
      if (auto* e = std::get_if<UsageError>(&value)) return *e;
      c.route = std::string(std::get<std::string_view>(value));
    }
    return c;
  }
  return usage("unknown command \"" + std::string(verb) + "\" (known: check, test, queue)");
}

}  // namespace ctl
