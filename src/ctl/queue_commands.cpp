// queue_commands.cpp -- the operator's look into the queue and changes to it, one transaction each
#include "ctl/queue_commands.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>

#include "base/log.hpp"
#include "ctl/queue_database.hpp"

namespace ctl {

std::variant<std::unique_ptr<QueueDatabase>, Error> QueueDatabase::Open(const QueueConfig& config) {
  std::string error;
  std::unique_ptr<QueueDatabase> db = config.Backend == "postgresql"
                                          ? OpenPgQueue(config.Url, error)
                                          : OpenSqliteQueue(config.Path, error);
  if (!db) return Error{error};
  return db;
}

std::string QueueDatabase::Named(std::string_view sql) const {
  std::string out(sql);
  const std::string table = ItemsTable();
  for (std::size_t at = out.find("{items}"); at != std::string::npos;
       at = out.find("{items}", at + table.size())) {
    out.replace(at, 7, table);
  }
  return out;
}

namespace {

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string text(const std::optional<std::string>& v) { return v.value_or(""); }

// A whole number as the database writes it; 0 for anything else, which no column of ours holds.
std::int64_t whole(const std::optional<std::string>& v) {
  return v ? std::strtoll(v->c_str(), nullptr, 10) : 0;
}

std::string utcTime(const std::optional<std::string>& unixSeconds) {
  const std::time_t t = whole(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

std::string ageOf(const std::optional<std::string>& unixSeconds) {
  const std::int64_t age = std::max<std::int64_t>(0, nowSeconds() - whole(unixSeconds));
  return logger::FormatDelay(std::chrono::seconds(age));
}

// A value between double quotes on one line: each line break shown as a space,
// so that a line holds one item, and a quote or backslash of its own escaped,
// so that the value ends where its quotes do.
std::string quoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '\n' || c == '\r') c = ' ';
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The job a summary names: the value of the built-in summary's job line, or
// else the first line, which names it in most templates.
std::string jobOf(const std::string& summary) {
  constexpr std::string_view kJobLine = "\U0001F477 ";
  std::string line = summary.substr(0, summary.find('\n'));
  for (std::size_t at = 0; at < summary.size();) {
    const std::size_t end = std::min(summary.find('\n', at), summary.size());
    const std::string_view l = std::string_view(summary).substr(at, end - at);
    const std::size_t label = l.find("Job:");
    if (l.starts_with(kJobLine) && label != std::string_view::npos) {
      // The label's closing markup ("*", "</b>") ends at the space before the value.
      const std::size_t value = l.find(' ', label);
      line = value == std::string_view::npos ? "" : std::string(l.substr(value + 1));
      break;
    }
    at = end + 1;
  }
  constexpr std::size_t kMost = 80;
  if (line.size() > kMost) {
    std::size_t cut = kMost;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line = line.substr(0, cut) + "\u2026";
  }
  return line;
}

struct Failed {
  std::string message;
};

Rows run(QueueDatabase& db, std::string_view sql, const Values& values) {
  auto r = db.Run(db.Named(sql), values);
  if (auto* e = std::get_if<Error>(&r)) throw Failed{e->message};
  return std::get<Rows>(std::move(r));
}

int stats(QueueDatabase& db) {
  const Rows rows = run(db,
                        "SELECT chat_id, SUM(CASE WHEN state = 'pending' THEN 1 ELSE 0 END), "
                        "SUM(CASE WHEN state = 'given_up' THEN 1 ELSE 0 END), "
                        "MIN(CASE WHEN state = 'pending' THEN queued_at END) "
                        "FROM {items} GROUP BY chat_id ORDER BY chat_id",
                        {});
  if (rows.empty()) std::cout << "The queue holds no items\n";
  for (const Row& r : rows) {
    std::cout << "chat " << text(r[0]) << ": " << text(r[1]) << " pending, " << text(r[2])
              << " given up";
    if (r[3]) std::cout << ", oldest pending queued " << ageOf(r[3]) << " ago";
    std::cout << "\n";
  }
  return 0;
}

int list(QueueDatabase& db, const Command& c) {
  const Rows rows = run(db,
                        "SELECT id, chat_id, trigger, queued_at, attempts, last_error, text "
                        "FROM {items} WHERE state = $1 AND ($2 = '' OR chat_id = $2) ORDER BY id",
                        {c.givenUp ? "given_up" : "pending", c.chat.value_or("")});
  for (const Row& r : rows) {
    std::cout << "id=" << text(r[0]) << " chat=" << text(r[1])
              << " job=" << quoted(jobOf(text(r[6]))) << " trigger=" << text(r[2])
              << " queued_at=" << utcTime(r[3]) << " attempts=" << text(r[4])
              << " last_error=" << quoted(text(r[5])) << "\n";
  }
  std::cout << rows.size() << (rows.size() == 1 ? " item" : " items")
            << (c.givenUp ? " given up\n" : " pending\n");
  return 0;
}

int show(QueueDatabase& db, std::int64_t id) {
  const Rows rows = run(db, "SELECT text FROM {items} WHERE id = $1", {std::to_string(id)});
  if (rows.empty()) {
    std::cout << "item " << id << ": no such item\n";
    return 1;
  }
  std::cout << text(rows[0][0]) << "\n";
  return 0;
}

// Why an item named by its id was left alone.
std::string leftAlone(QueueDatabase& db, std::int64_t id) {
  const Rows rows = run(db, "SELECT state FROM {items} WHERE id = $1", {std::to_string(id)});
  if (rows.empty()) return "no such item";
  return "not given up (" + text(rows[0][0]) + "), left as it is";
}

// Runs `change` once for all the command asks, in one transaction, and prints each item changed.
int change(QueueDatabase& db, const Command& c, std::string_view byId, std::string_view byState,
           const Values& stateValues, std::string_view done) {
  if (MaybeError e = db.Begin()) throw Failed{e->message};
  std::size_t changed = 0;
  bool missed = false;
  const auto report = [&](const Rows& rows) {
    for (const Row& r : rows) {
      std::cout << "item " << text(r[0]) << " (chat " << text(r[1]) << "): " << done << "\n";
      ++changed;
    }
  };
  try {
    if (c.ids.empty()) {
      report(run(db, byState, stateValues));
    } else {
      const std::string now = std::to_string(nowSeconds());
      for (std::int64_t id : c.ids) {
        const Rows rows = run(db, byId, {std::to_string(id), now});
        if (rows.empty()) {
          std::cout << "item " << id << ": " << leftAlone(db, id) << "\n";
          missed = true;
        }
        report(rows);
      }
    }
    if (MaybeError e = db.Commit()) throw Failed{e->message};
  } catch (const Failed&) {
    db.Rollback();
    throw;
  }
  std::cout << changed << (changed == 1 ? " item " : " items ") << done << "\n";
  return missed ? 1 : 0;
}

// The wait before giving up starts again with the retry, so that an item that
// waited too long once is not given up again at once.
constexpr std::string_view kRetried =
    "UPDATE {items} SET state = 'pending', attempts = 0, next_attempt_at = 0, last_error = NULL, "
    "queued_at = $2 WHERE id = $1 AND state = 'given_up' RETURNING id, chat_id";
constexpr std::string_view kAllRetried =
    "UPDATE {items} SET state = 'pending', attempts = 0, next_attempt_at = 0, last_error = NULL, "
    "queued_at = $2 WHERE state = 'given_up' AND ($1 = '' OR chat_id = $1) RETURNING id, chat_id";
// $2 is the statement's shape for both; an item's age does not matter when it is named.
constexpr std::string_view kPurged =
    "DELETE FROM {items} WHERE id = $1 AND state = 'given_up' AND $2 <> '' RETURNING id, chat_id";
constexpr std::string_view kAllPurged =
    "DELETE FROM {items} WHERE state = 'given_up' AND queued_at <= $1 RETURNING id, chat_id";

}  // namespace

int RunQueueCommand(const Command& c, const Config& config) {
  auto opened = QueueDatabase::Open(config.Queue);
  if (auto* e = std::get_if<Error>(&opened)) {
    std::cout << "Queue error: " << e->message << "\n";
    return 1;
  }
  QueueDatabase& db = *std::get<std::unique_ptr<QueueDatabase>>(opened);
  try {
    switch (c.verb) {
      case Verb::QueueStats:
        return stats(db);
      case Verb::QueueList:
        return list(db, c);
      case Verb::QueueShow:
        return show(db, c.ids.front());
      case Verb::QueueRetry:
        return change(db, c, kRetried, kAllRetried,
                      {c.chat.value_or(""), std::to_string(nowSeconds())}, "back to pending");
      case Verb::QueuePurge: {
        const std::int64_t before =
            c.olderThan ? nowSeconds() - *c.olderThan : std::numeric_limits<std::int64_t>::max();
        return change(db, c, kPurged, kAllPurged, {std::to_string(before)}, "purged");
      }
      default:
        return 2;
    }
  } catch (const Failed& f) {
    std::cout << "Queue error: " << f.message << "\n";
    return 1;
  }
}

}  // namespace ctl
