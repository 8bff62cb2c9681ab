// execution_output.cpp -- Rundeck's answer to an execution's output, read into its last lines
#include "rundeck/execution_output.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cmath>
#include <deque>

#include "json/request_json.hpp"

namespace rundeck {
namespace {

using request_json::StringMember;

// A missing key, a null or the text "true" is not true. isFalse is likewise strict, so for such
// values both return false and neither can stand for the negation of the other.
bool isTrue(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

bool isFalse(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && !v->get_bool();
}

// A whole number of milliseconds, within a minute; anything else is none.
std::int64_t backoffOf(const boost::json::object& o) {
  const boost::json::value* v = o.if_contains("retryBackoff");
  if (v == nullptr || !v->is_number()) return 0;
  const double d = v->to_number<double>();
  // Written as a negation so that a NaN would end here too. Zero tells FetchLogTail to use its own
  // default pause.
  if (!(d > 0)) return 0;
  // Clamped before the cast, so a huge number cannot overflow the integer: 2500.7 gives 2500,
  // 90000 gives 60000, and 0.5 gives 0.
  return static_cast<std::int64_t>(std::min(std::floor(d), 60000.0));
}

// Each line of `text` onto the end of `into`, which keeps at most `most`.
void keepLines(std::deque<TailLine>& into, std::string_view node, std::string_view text,
               std::size_t most) {
  // Text always yields at least one line: "" gives one empty line, and "a\n" gives "a" and then an
  // empty one.
  std::size_t at = 0;
  for (;;) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    into.push_back({std::string(node), std::string(line)});
    // Trimming after each push bounds the memory by `most`, however long the log, and leaves the
    // newest lines in order.
    if (into.size() > most) into.pop_front();
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
}

}  // namespace

OutputAnswer ReadOutputAnswer(std::string_view body, std::size_t lines) {
  OutputAnswer answer;
  const request_json::Document doc = request_json::Parse(body);
  if (doc.error || !doc.value.is_object()) {
    answer.state = OutputAnswer::State::NotJson;
    answer.why = doc.error ? doc.error->message : "the answer is not an object";
    return answer;
  }
  const boost::json::object& o = doc.value.get_object();
  // Comes before the other members are looked at, so an error wins over them. A null "error"
  // counts as none, and a non-empty "message" replaces the error's own text.
  if (const boost::json::value* e = o.if_contains("error"); e != nullptr && !e->is_null()) {
    answer.state = OutputAnswer::State::Refused;
    answer.why = e->is_string() ? std::string(e->get_string()) : std::string("an error");
    if (const std::string_view m = StringMember(o, "message"); !m.empty()) {
      answer.why = std::string(m);
    }
    return answer;
  }
  if (isTrue(o, "empty")) {
    answer.state = OutputAnswer::State::Empty;
    return answer;
  }
  // Log-storage plugins and clusters store the log after the execution ends.
  const bool stillStored = (o.contains("pending") && !o.at("pending").is_null()) ||
                           (isFalse(o, "completed") && isTrue(o, "execCompleted"));
  // An execution still running has no true "execCompleted", so "completed": false alone does not
  // make it pending; the lines written so far are returned as Complete.
  if (stillStored) {
    answer.state = OutputAnswer::State::Pending;
    answer.retryBackoffMs = backoffOf(o);
    return answer;
  }
  std::deque<TailLine> kept;
  if (const boost::json::value* entries = o.if_contains("entries")) {
    if (const boost::json::array* list = entries->if_array()) {
      for (const boost::json::value& entry : *list) {
        const boost::json::object* e = entry.if_object();
        if (e == nullptr) continue;
        const boost::json::value* log = e->if_contains("log");
        if (log == nullptr || !log->is_string()) continue;
        // An entry without a textual "type" is taken as log text; only one that names another type
        // is passed over.
        if (const boost::json::value* type = e->if_contains("type");
            type != nullptr && type->is_string() && type->get_string() != "log") {
          continue;
        }
        keepLines(kept, StringMember(*e, "node"), log->get_string(), lines);
      }
    }
  }
  // Entries may be missing, of another shape or all passed over; each of these ends as Empty, so
  // Complete comes with at least one line.
  if (kept.empty()) {
    answer.state = OutputAnswer::State::Empty;
    return answer;
  }
  answer.lines.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return answer;
}

}  // namespace rundeck
