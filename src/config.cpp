// config.cpp -- the process-wide settings, and config.json opened and read into them
#include "config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "handlers/inline_keyboard.hpp"
#include "handlers/message_template.hpp"
#include "json/config_decoder.hpp"

// Fills a Config from JSON through tables that tie each key to its setting, then checks and
// completes the result. ReadConfig takes the text whole and LoadConfigFile reads a file in chunks,
// but both go through the same stages: the Reader, then checkTogether, then compileShapes. A stage
// runs only when the one before it found no mistake. When a later stage fails, the target still
// holds what was read.
Config config;

namespace {

using namespace config_decoder;

// Port 0 would bind a port nobody could be told of.
Verdict setListen(Config& c, std::string_view text) {
  c.Listen = http::ParseListenAddress(WellFormed(text), true);
  if (c.Listen && c.Listen->port != 0) return Taken();
  // An address such as ":0" parses, so it is already stored when its port is refused; clearing it
  // leaves no unusable address behind.
  c.Listen.reset();
  return Refused();
}

// Each section's keys live with its feature.
constexpr Field kFields[] = {
    Text<setListen>("listen",
                    "\"listen\" must be an address and a port, such as \":8181\", "
                    "\"127.0.0.1:8181\" or \"[::1]:8181\""),
    Section<&Config::Telegram>("telegram", handlers::kTelegramKeys,
                               "\"telegram\" must be an object"),
    Section<&Config::Queue>("queue", kQueueKeys, "\"queue\" must be an object"),
    Section<&Config::Inbound>("inbound", kInboundKeys, "\"inbound\" must be an object"),
    Section<&Config::Admin>("admin", kAdminKeys, "\"admin\" must be an object"),
    Section<&Config::Rundeck>("rundeck", rundeck::kRundeckKeys, "\"rundeck\" must be an object"),
    Sections<&Config::Routes, routing::RouteLabel>("routes", routing::kRouteKeys,
                                                   "\"routes\" must be an array of objects"),
};
constexpr Keys<Config> kConfigKeys{{kFields}};

constexpr std::string_view kConfigWords = "the configuration must be a JSON object";

// The error number comes by value, taken before the string building here can change errno.
std::string systemError(std::string_view operation, const std::string& path, int err) {
  return std::string(operation) + " " + path + ": " + AsClause(std::strerror(err));
}

// What no single key can say, once every key has been read.
MaybeError checkTogether(const Config& c) {
  // Both remember earlier notifications, and only the queue has a memory.
  if (c.Telegram.OneMessage.Enabled && !c.Queue.Enabled) {
    return Error{
        "\"telegram.one_message_per_execution\" needs queue mode (\"queue\": {\"enabled\": true})"};
  }
  if (c.Telegram.Summary.Details.Streak && !c.Queue.Enabled) {
    return Error{
        "\"telegram.details\" name \"streak\" needs queue mode (\"queue\": {\"enabled\": true})"};
  }
  // The first mistake found is the one reported, so the order of these checks decides which
  // message is seen first.
  if (MaybeError e = CheckQueue(c.Queue)) return e;
  if (MaybeError e = rundeck::CheckRundeck(c.Rundeck)) return e;
  return routing::CheckRoutes(c.Routes);
}

// The templates and buttons, each compiled once, at start.
MaybeError compileShapes(Config& c) {
  if (MaybeError e = handlers::CompileTemplates(c.Telegram, c.Routes)) return e;
  return handlers::CompileKeyboards(c.Telegram, c.Routes);
}

}  // namespace

MaybeError ReadConfig(std::string_view text, Config& into) {
  Reader reader(kConfigKeys, kConfigWords, into);
  // Finish marks the end of the text and is called only while Feed would still take more;
  // otherwise Result already has the outcome.
  if (reader.Feed(text)) reader.Finish();
  if (MaybeError e = reader.Result()) return e;
  if (MaybeError e = checkTogether(into)) return e;
  return compileShapes(into);
}

ConfigLoadResult LoadConfigFile(const std::string& path, Config& into,
                                std::vector<config_decoder::UnknownKey>* unknown) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {ConfigLoadResult::Failure::Open, systemError("open", path, errno)};

  Reader reader(kConfigKeys, kConfigWords, into);
  // Set before the first Feed, so that unknown members in the first chunk are reported too.
  if (unknown) reader.ReportUnknownKeys(*unknown);
  char chunk[16384];
  ConfigLoadResult result;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal interrupted the read before any data came; nothing is lost by asking again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Counted as Parse, since the file did open: a directory, for one, opens for reading and
      // fails only here.
      result = {ConfigLoadResult::Failure::Parse, systemError("read", path, errno)};
      break;
    }
    if (n == 0) {
      reader.Finish();
      break;
    }
    // False ends the loop early, so whatever follows in the file is not read.
    if (!reader.Feed({chunk, static_cast<size_t>(n)})) break;
  }
  ::close(fd);
  // A read error goes first, because the reader was then never told of the end and its result
  // would say nothing about the cause.
  if (result.failure != ConfigLoadResult::Failure::None) return result;
  MaybeError e = reader.Result();
  if (!e) e = checkTogether(into);
  if (!e) e = compileShapes(into);
  if (e) return {ConfigLoadResult::Failure::Parse, e->message};
  return {};
}
