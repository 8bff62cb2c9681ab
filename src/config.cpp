#include "config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "inbound/address_range.hpp"
#include "json/json_space.hpp"
#include "json/json_text_repair.hpp"
#include "base/utf8.hpp"

Config config;

namespace {

namespace json = boost::json;

// The places a value in config.json can land.
enum class Target {
  Root,
  Telegram,
  Enabled,
  BotToken,
  ChatID,
  ThreadID,
  SilentTriggers,
  SilentTrigger,  // one element of the list
  EscapeMarkdown,
  Details,
  DetailName,  // one element of the list
  Queue,
  QueueEnabled,
  QueuePath,
  QueueGiveUpAfter,
  Inbound,
  BasicAuth,
  BasicAuthUser,
  BasicAuthPassword,
  Allow,
  AllowEntry,  // one element of the list
  Admin,
  AdminListen,
  Ignored
};

// Case-insensitive comparison against an ASCII key, with Unicode simple case
// folding: besides ASCII letters, KELVIN SIGN folds to 'k' and LONG S to 's',
// which are the only non-ASCII letters that fold onto ASCII ones.
bool keyMatches(std::string_view given, std::string_view wanted) {
  size_t i = 0;
  for (char w : wanted) {
    if (i >= given.size()) return false;
    const unsigned char c = static_cast<unsigned char>(given[i]);
    char folded;
    if (c < 0x80) {
      folded = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      i += 1;
    } else if (given.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      folded = 'k';
      i += 3;
    } else if (given.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      folded = 's';
      i += 2;
    } else {
      return false;
    }
    if (folded != w) return false;
  }
  return i == given.size();
}

std::string_view describe(Target t) {
  switch (t) {
    case Target::Root:
      return "the configuration must be a JSON object";
    case Target::Telegram:
      return "\"telegram\" must be an object";
    case Target::Enabled:
      return "\"telegram.enabled\" must be true or false";
    case Target::BotToken:
      return "\"telegram.bot_token\" must be a string";
    case Target::ChatID:
      return "\"telegram.chat_id\" must be a string (write a numeric chat id in quotes)";
    case Target::ThreadID:
      return "\"telegram.message_thread_id\" must be a whole number";
    case Target::SilentTriggers:
    case Target::SilentTrigger:
      return "\"telegram.silent_triggers\" must be an array of strings";
    case Target::EscapeMarkdown:
      return "\"telegram.escape_markdown\" must be true or false";
    case Target::Details:
    case Target::DetailName:
      return "\"telegram.details\" must be an array of names (group, duration, failed_nodes, "
             "execution_id)";
    case Target::Queue:
      return "\"queue\" must be an object";
    case Target::QueueEnabled:
      return "\"queue.enabled\" must be true or false";
    case Target::QueuePath:
      return "\"queue.path\" must be a string";
    case Target::QueueGiveUpAfter:
      return "\"queue.give_up_after_seconds\" must be a whole number of seconds, at least 1";
    case Target::Inbound:
      return "\"inbound\" must be an object";
    case Target::BasicAuth:
      return "\"inbound.basic_auth\" must be an object with \"user\" and \"password\"";
    case Target::BasicAuthUser:
      return "\"inbound.basic_auth.user\" must be a string";
    case Target::BasicAuthPassword:
      return "\"inbound.basic_auth.password\" must be a string";
    case Target::Allow:
    case Target::AllowEntry:
      return "\"inbound.allow\" must be an array of addresses and CIDR ranges";
    case Target::Admin:
      return "\"admin\" must be an object";
    case Target::AdminListen:
      return "\"admin.listen\" must be an address and a port, such as \"127.0.0.1:9181\" or "
             "\"[::1]:9181\"";
    case Target::Ignored:
      break;
  }
  return "";
}

class ConfigDecoder {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  explicit ConfigDecoder(Config& into) : into_(into) {}

  const std::optional<std::string>& firstMismatch() const { return mismatch_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    const Target t = nextTarget();
    if (t == Target::Root) {
      frames_.push_back(Frame::Config);
    } else if (t == Target::Telegram) {
      frames_.push_back(Frame::Telegram);
    } else if (t == Target::Queue) {
      frames_.push_back(Frame::Queue);
    } else if (t == Target::Inbound) {
      frames_.push_back(Frame::Inbound);
    } else if (t == Target::Admin) {
      frames_.push_back(Frame::Admin);
    } else if (t == Target::BasicAuth) {
      if (!into_.Inbound.BasicAuth) into_.Inbound.BasicAuth.emplace();
      frames_.push_back(Frame::BasicAuth);
    } else {
      mismatchIf(t, "an object");
      frames_.push_back(Frame::Skipped);
    }
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) { return pop(); }

  bool on_array_begin(json::error_code&) {
    const Target t = nextTarget();
    // A list given again replaces the earlier one, as any repeated key does.
    if (t == Target::SilentTriggers) {
      into_.Telegram.SilentTriggers.clear();
      frames_.push_back(Frame::SilentTriggers);
    } else if (t == Target::Details) {
      into_.Telegram.Summary.Details = {};
      frames_.push_back(Frame::Details);
    } else if (t == Target::Allow) {
      into_.Inbound.Allow.clear();
      frames_.push_back(Frame::Allow);
    } else {
      mismatchIf(t, "an array");
      frames_.push_back(Frame::Skipped);
    }
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) { return pop(); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    keyTarget_ = targetOfKey(text_);
    text_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    const Target t = nextTarget();
    if (t == Target::BotToken) {
      into_.Telegram.BotToken = utf8::ReplaceInvalid(text_);
    } else if (t == Target::ChatID) {
      into_.Telegram.ChatID = utf8::ReplaceInvalid(text_);
    } else if (t == Target::QueuePath) {
      into_.Queue.Path = utf8::ReplaceInvalid(text_);
    } else if (t == Target::SilentTrigger) {
      into_.Telegram.SilentTriggers.push_back(utf8::ReplaceInvalid(text_));
    } else if (t == Target::DetailName) {
      addDetail(text_);
    } else if (t == Target::BasicAuthUser) {
      into_.Inbound.BasicAuth->User = utf8::ReplaceInvalid(text_);
    } else if (t == Target::BasicAuthPassword) {
      into_.Inbound.BasicAuth->Password = utf8::ReplaceInvalid(text_);
    } else if (t == Target::AdminListen) {
      into_.Admin.ListenText = utf8::ReplaceInvalid(text_);
      into_.Admin.Listen = ParseListenAddress(text_);
      if (!into_.Admin.Listen && !mismatch_) mismatch_ = std::string(describe(t));
    } else if (t == Target::AllowEntry) {
      if (auto range = inbound::ParseAddressRange(text_)) {
        into_.Inbound.Allow.push_back(*range);
      } else if (!mismatch_) {
        mismatch_ = "\"inbound.allow\" holds \"" + utf8::ReplaceInvalid(text_) +
                    "\", which is neither an address nor a CIDR range";
      }
    } else {
      mismatchIf(t, "a string");
    }
    text_.clear();
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) { return number({i, false}); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) {
    return number({std::nullopt, true});
  }
  // 1e5 is a whole number too; the parser's value is close enough to tell.
  bool on_double(double d, json::string_view, json::error_code&) {
    if (d != std::floor(d)) return number({std::nullopt, false});  // also NaN and infinities
    if (d >= 9.2e18) return number({std::nullopt, true});
    if (d <= -9.2e18) return number({std::nullopt, false});
    return number({static_cast<std::int64_t>(d), false});
  }

  bool on_bool(bool b, json::error_code&) {
    const Target t = nextTarget();
    if (t == Target::Enabled) {
      into_.Telegram.Enabled = b;
    } else if (t == Target::QueueEnabled) {
      into_.Queue.Enabled = b;
    } else if (t == Target::EscapeMarkdown) {
      into_.Telegram.Summary.EscapeMarkdown = b;
    } else {
      mismatchIf(t, "a boolean");
    }
    return true;
  }
  // A null anywhere leaves the field as it was.
  bool on_null(json::error_code&) { return true; }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  enum class Frame {
    Config,
    Telegram,
    Queue,
    SilentTriggers,
    Details,
    Inbound,
    BasicAuth,
    Allow,
    Admin,
    Skipped
  };

  Target nextTarget() const {
    if (frames_.empty()) return Target::Root;
    if (frames_.back() == Frame::Skipped) return Target::Ignored;
    if (frames_.back() == Frame::SilentTriggers) return Target::SilentTrigger;
    if (frames_.back() == Frame::Details) return Target::DetailName;
    if (frames_.back() == Frame::Allow) return Target::AllowEntry;
    return keyTarget_;
  }

  void addDetail(std::string_view name) {
    SummaryDetails& d = into_.Telegram.Summary.Details;
    if (name == "group") {
      d.Group = true;
    } else if (name == "duration") {
      d.Duration = true;
    } else if (name == "failed_nodes") {
      d.FailedNodes = true;
    } else if (name == "execution_id") {
      d.ExecutionID = true;
    } else if (!mismatch_) {
      mismatch_ = "\"telegram.details\" holds an unknown name \"" + utf8::ReplaceInvalid(name) +
                  "\" (known: group, duration, failed_nodes, execution_id)";
    }
  }

  Target targetOfKey(std::string_view key) const {
    switch (frames_.back()) {
      case Frame::Config:
        if (keyMatches(key, "telegram")) return Target::Telegram;
        if (keyMatches(key, "queue")) return Target::Queue;
        if (keyMatches(key, "inbound")) return Target::Inbound;
        if (keyMatches(key, "admin")) return Target::Admin;
        return Target::Ignored;
      case Frame::Admin:
        if (keyMatches(key, "listen")) return Target::AdminListen;
        return Target::Ignored;
      case Frame::Inbound:
        if (keyMatches(key, "basic_auth")) return Target::BasicAuth;
        if (keyMatches(key, "allow")) return Target::Allow;
        return Target::Ignored;
      case Frame::BasicAuth:
        if (keyMatches(key, "user")) return Target::BasicAuthUser;
        if (keyMatches(key, "password")) return Target::BasicAuthPassword;
        return Target::Ignored;
      case Frame::Queue:
        if (keyMatches(key, "enabled")) return Target::QueueEnabled;
        if (keyMatches(key, "path")) return Target::QueuePath;
        if (keyMatches(key, "give_up_after_seconds")) return Target::QueueGiveUpAfter;
        return Target::Ignored;
      case Frame::Telegram:
        if (keyMatches(key, "enabled")) return Target::Enabled;
        if (keyMatches(key, "bot_token")) return Target::BotToken;
        if (keyMatches(key, "chat_id")) return Target::ChatID;
        if (keyMatches(key, "message_thread_id")) return Target::ThreadID;
        if (keyMatches(key, "silent_triggers")) return Target::SilentTriggers;
        if (keyMatches(key, "escape_markdown")) return Target::EscapeMarkdown;
        if (keyMatches(key, "details")) return Target::Details;
        return Target::Ignored;
      case Frame::SilentTriggers:
      case Frame::Details:
      case Frame::Allow:
      case Frame::Skipped:
        break;
    }
    return Target::Ignored;
  }

  // A number as read: its value when it is a whole one within range, or
  // whether it is a whole one beyond the top of the range.
  struct Number {
    std::optional<std::int64_t> whole;
    bool tooLarge = false;
  };

  bool number(Number n) {
    const Target t = nextTarget();
    std::optional<std::int64_t> accepted;
    if (t == Target::QueueGiveUpAfter) {
      if (n.tooLarge) accepted = std::numeric_limits<std::int64_t>::max();  // beyond any run
      if (n.whole && *n.whole >= 1) accepted = n.whole;
      if (accepted) into_.Queue.GiveUpAfterSeconds = *accepted;
    } else if (t == Target::ThreadID) {
      accepted = n.whole;
      if (accepted) into_.Telegram.MessageThreadID = *accepted;
    } else {
      mismatchIf(t, "a number");
      return true;
    }
    if (!accepted && !mismatch_) mismatch_ = std::string(describe(t));
    return true;
  }

  void mismatchIf(Target t, std::string_view found) {
    if (t == Target::Ignored || mismatch_) return;
    mismatch_ = std::string(describe(t)) + ", not " + std::string(found);
  }

  bool pop() {
    frames_.pop_back();
    return true;
  }

  Config& into_;
  std::vector<Frame> frames_;
  Target keyTarget_ = Target::Ignored;
  std::string text_;
  std::optional<std::string> mismatch_;
};

json::parse_options readerOptions() {
  json::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;  // such bytes become U+FFFD rather than refusing the file
  return opt;
}

// Feeds the parser piece by piece so that nothing after the first value is read.
class IncrementalConfigReader {
 public:
  explicit IncrementalConfigReader(Config& into) : parser_(readerOptions(), into) {}

  // Returns false once the value is complete or has failed; the result is then final.
  bool feed(std::string_view chunk) { return parse(repair_.Feed(chunk)); }

  void finish() {
    if (result_ || parser_.done()) return;
    if (!parse(repair_.Finish())) return;
    json::error_code ec;
    const size_t used = parser_.write_some(false, nullptr, 0, ec);
    if (ec) fail(ec, offset_ + used);
  }

  MaybeError result() const {
    if (result_) return result_;
    if (const auto& mismatch = parser_.handler().firstMismatch()) return Error{*mismatch};
    return std::nullopt;
  }

 private:
  bool parse(std::string_view chunk) {
    for (char c : chunk) {
      if (!IsJsonSpace(c)) {
        sawValue_ = true;
        break;
      }
    }
    json::error_code ec;
    const size_t used = parser_.write_some(true, chunk.data(), chunk.size(), ec);
    if (ec) return fail(ec, offset_ + used);
    offset_ += used;
    return !parser_.done();
  }

  bool fail(json::error_code ec, size_t at) {
    if (ec == json::error::incomplete) {
      result_ = Error{sawValue_ ? "unexpected EOF" : "EOF"};
    } else {
      result_ = Error{"invalid JSON at byte " + std::to_string(at) + ": " + ec.message()};
    }
    return false;
  }

  JsonTextRepair repair_;
  json::basic_parser<ConfigDecoder> parser_;
  size_t offset_ = 0;
  bool sawValue_ = false;
  MaybeError result_;
};

std::string systemError(std::string_view operation, const std::string& path, int err) {
  return std::string(operation) + " " + path + ": " + AsClause(std::strerror(err));
}

}  // namespace

MaybeError ReadConfig(std::string_view text, Config& into) {
  IncrementalConfigReader reader(into);
  if (reader.feed(text)) reader.finish();
  return reader.result();
}

ConfigLoadResult LoadConfigFile(const std::string& path, Config& into) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {ConfigLoadResult::Failure::Open, systemError("open", path, errno)};

  IncrementalConfigReader reader(into);
  char chunk[16384];
  ConfigLoadResult result;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = {ConfigLoadResult::Failure::Parse, systemError("read", path, errno)};
      break;
    }
    if (n == 0) {
      reader.finish();
      break;
    }
    if (!reader.feed({chunk, static_cast<size_t>(n)})) break;
  }
  ::close(fd);
  if (result.failure != ConfigLoadResult::Failure::None) return result;
  if (MaybeError e = reader.result()) return {ConfigLoadResult::Failure::Parse, e->message};
  return {};
}
