// template_render.cpp -- templates read into pieces of the relay's own and written from a
// notification's values as the engine would
#include "handlers/template_render.hpp"

#include <cctype>
#include <cstdint>

#include "handlers/template_context.hpp"
#include "rundeck/log_tail_block.hpp"

namespace handlers {

namespace {

// What a name finds: nothing, a text, a boolean, a list, or an object whose
// members a further name finds. `Other` is there but shows nothing (a partial).
enum class Kind : std::uint8_t {
  Missing,
  Text,
  True,
  False,
  List,
  Other,
  Top,
  Job,
  Execution,
  Node,
  Option,
  TailLine
};
enum class ListOf : std::uint8_t { SuccessfulNodes, FailedNodes, Options, LogTail };

// What a name resolves to, held without copying: `text` is a view of the notification or of a
// string the Writer keeps, and a list or an item of one is only a ListOf and an index, read from
// the notification when a member is asked for.
struct Value {
  Kind kind = Kind::Missing;
  std::string_view text;
  ListOf list{};
  std::size_t index = 0;  // of a list's item
};

Value of(Kind kind) {
  Value v;
  v.kind = kind;
  return v;
}

Value listOf(ListOf list) {
  Value v = of(Kind::List);
  v.list = list;
  return v;
}

// The values at the top, by their place in kTopNames.
enum Slot : int {
  kJob,
  kExecution,
  kTrigger,
  kStatus,
  kDuration,
  kSuccessfulNodes,
  kSuccessfulNodesCount,
  kFailedNodes,
  kFailedNodesCount,
  kOptions,
  kStreak,
  kFirstFlag,  // "is_start" and the others of kTriggerFlags
  // The last key has no flag, so the flags take one slot fewer than there are keys. With six keys
  // kFirstFlag is 11, kSummary 16, kFirstPartial 19 and kSlots 25.
  kSummary = kFirstFlag + kTemplateKeys.size() - 1,
  kLogTail,
  kLogTailText,
  kFirstPartial,  // "start" and the others of kTemplateKeys
  kSlots = kFirstPartial + kTemplateKeys.size()
};

constexpr std::array<std::string_view, kSlots> topNames() {
  // These literals must stand in the order of Slot, since a name's index here is its slot; a new
  // value needs its line in both places and a case in Writer::top.
  std::array<std::string_view, kSlots> names{"job",
                                             "execution",
                                             "trigger",
                                             "status",
                                             "duration",
                                             "successful_nodes",
                                             "successful_nodes_count",
                                             "failed_nodes",
                                             "failed_nodes_count",
                                             "options",
                                             "streak"};
  for (std::size_t k = 0; k + 1 < kTemplateKeys.size(); ++k)
    names[kFirstFlag + k] = kTriggerFlags[k];
  names[kSummary] = "summary";
  names[kLogTail] = "log_tail";
  names[kLogTailText] = "log_tail_text";
  for (std::size_t k = 0; k < kTemplateKeys.size(); ++k)
    names[kFirstPartial + k] = kTemplateKeys[k];
  return names;
}
constexpr std::array<std::string_view, kSlots> kTopNames = topNames();

int topSlotOf(std::string_view name) {
  for (std::size_t i = 0; i < kTopNames.size(); ++i) {
    if (kTopNames[i] == name) return static_cast<int>(i);
  }
  return -1;
}

std::string_view trimmed(std::string_view s) {
  // The cast matters: std::isspace is undefined for a negative char, which a byte of UTF-8 text
  // can be.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// A name as a tag writes it, resolved as far as it can be before a render.
struct Name {
  std::string full;
  bool self = false;               // "."
  std::vector<std::string> parts;  // of a dotted name, split as the engine splits it
  int slot = -1;                   // of the name, or of its first part, among kTopNames
};

// Defined here rather than in the header, which holds only a pointer to the pieces. A section owns
// its contents, so a whole template is a tree.
struct DirectTemplate::Piece {
  enum class Op : std::uint8_t { Text, Newline, Escaped, Raw, Section, Inverted } op;
  std::string text;  // of Text and Newline
  Name name;
  std::vector<Piece> children;  // of a section
};

namespace {

Name nameOf(std::string_view text) {
  Name n;
  n.full = text;
  n.self = text == ".";
  // "." is kept out of the split, so `parts` is empty just for "." and for names without a dot.
  // "job.name" gives {"job", "name"} and the slot of "job", which is 0.
  if (!n.self && text.find('.') != std::string_view::npos) SplitDottedName(text, n.parts);
  n.slot = topSlotOf(n.parts.empty() ? text : std::string_view(n.parts.front()));
  return n;
}

// The state of a single render. It keeps references to its arguments, so they must outlive it.
// walk() gathers text in line_, and endLine() moves it to `out` or drops it, so a caller ends with
// one more endLine() for the last line.
class Writer {
 public:
  Writer(const Notification& s, ParseMode mode, const SummaryStyle& style,
         const std::array<bool, kTemplateKeys.size()>& partials)
      : s_(s), mode_(mode), style_(style), partials_(partials) {
    out.reserve(512);
    line_.reserve(256);
  }

  void walk(const std::vector<DirectTemplate::Piece>& pieces) {
    using Op = DirectTemplate::Piece::Op;
    for (const DirectTemplate::Piece& p : pieces) {
      switch (p.op) {
        case Op::Text:
          line_.append(p.text);
          break;
        case Op::Newline:
          endLine(p.text);
          break;
        case Op::Escaped:
        case Op::Raw:
          // Only a text is written. A missing name, a boolean, a list or an object leaves the line
          // as it is.
          if (const Value v = find(p.name); v.kind == Kind::Text) {
            if (p.op == Op::Raw) {
              line_.append(v.text);
            } else {
              AppendEscaped(line_, v.text, mode_, ValuePlace::Text);
            }
          }
          break;
        case Op::Section:
          // A section that is skipped never reaches section(), so it does not mark its line, and
          // the newline after its tags is written as usual.
          if (const Value v = find(p.name); v.kind != Kind::Missing && !isFalse(v)) {
            section(p, v);
          }
          break;
        case Op::Inverted:
          if (const Value v = find(p.name); v.kind == Kind::Missing || isFalse(v)) section(p, v);
          break;
      }
    }
  }

  // The last line, which has no newline after it.
  void endLine(std::string_view newline) {
    // True for an empty line too, which is why the flag is tested as well: a blank line of the
    // template stays, while "  {{#job}}" alone on its line goes, newline included.
    const bool onlySpaces = line_.find_first_not_of(" \t") == std::string::npos;
    if (!(sectionOnLine_ && onlySpaces)) out.append(line_).append(newline);
    line_.clear();
    sectionOnLine_ = false;
  }

  std::string out;

 private:
  // A section, or an inverted one, that renders: once per item of a list,
  // else once inside its value (when there is one). A line that holds only
  // section tags and spaces is left out.
  void section(const DirectTemplate::Piece& p, const Value& v) {
    // An empty list gets here only from an inverted section and takes the single pass below.
    if (v.kind == Kind::List && size(v.list) > 0) {
      for (std::size_t i = 0; i < size(v.list); ++i) {
        // Marked before the children for the line of the opening tag, and again after them for the
        // line of the closing tag, because each newline among the children resets the flag.
        sectionOnLine_ = true;
        open_.push_back(Value{itemKind(v.list), {}, v.list, i});
        walk(p.children);
        open_.pop_back();
        sectionOnLine_ = true;
      }
      return;
    }
    sectionOnLine_ = true;
    // A missing value is not pushed, so "." inside the inverted section still means the enclosing
    // value.
    if (v.kind != Kind::Missing) open_.push_back(v);
    walk(p.children);
    if (v.kind != Kind::Missing) open_.pop_back();
    sectionOnLine_ = true;
  }

  static Kind itemKind(ListOf list) {
    switch (list) {
      case ListOf::Options:
        return Kind::Option;
      case ListOf::LogTail:
        return Kind::TailLine;
      default:
        return Kind::Node;
    }
  }

  bool isFalse(const Value& v) const {
    // An empty list counts as false, but an empty text does not: a section on "duration" renders
    // even when the notification has no duration.
    return v.kind == Kind::False || (v.kind == Kind::List && size(v.list) == 0);
  }

  std::size_t size(ListOf list) const {
    switch (list) {
      case ListOf::SuccessfulNodes:
        return s_.successfulNodeNames.size();
      case ListOf::FailedNodes:
        return s_.failedNodes.size();
      case ListOf::Options:
        return s_.options.size();
      case ListOf::LogTail:
        return ShownTailLines(s_).size();
    }
    return 0;
  }

  // The engine's look-up: the innermost open section first, out to the top;
  // a dotted name is walked part by part from each in turn.
  Value find(const Name& n) const {
    // Outside all sections "." is the top itself, which is not missing, so a section on it renders
    // once and its names are looked up at the top.
    if (n.self) return open_.empty() ? of(Kind::Top) : open_.back();
    const auto walkFrom = [this, &n](const Value& from) {
      if (n.parts.empty()) return member(from, n.full, n.slot);
      // The slot was found for the first part, so it serves only this step; the later parts are
      // looked up by their text.
      Value v = member(from, n.parts.front(), n.slot);
      for (std::size_t i = 1; i < n.parts.size() && v.kind != Kind::Missing; ++i) {
        v = member(v, n.parts[i], -1);
      }
      return v;
    };
    // A dotted name that fails at any part is tried again from the next section out. Inside
    // "options", "job.name" finds no "job" in the option and is resolved from the top. Inside
    // "execution", a plain "status" is the execution's own and hides the one at the top.
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
      if (const Value v = walkFrom(*it); v.kind != Kind::Missing) return v;
    }
    return walkFrom(of(Kind::Top));
  }

  // The member `name` of `of` (`slot`: its place among kTopNames, when known).
  Value member(const Value& of, std::string_view name, int slot) const {
    switch (of.kind) {
      case Kind::Top:
        // A name that is no top-level name gives -1 again, which top() answers with a missing
        // value.
        return top(slot >= 0 ? slot : topSlotOf(name));
      case Kind::Job:
        return among(kJobMembers, JobValues(s_), name);
      case Kind::Execution:
        return among(kExecutionMembers, ExecutionValues(s_), name);
      case Kind::Node:
        if (name != "name") return {};
        return text(of.list == ListOf::SuccessfulNodes ? s_.successfulNodeNames[of.index]
                                                       : s_.failedNodes[of.index]);
      case Kind::Option:
        if (name == "name") return text(s_.options[of.index].first);
        if (name == "value") return text(s_.options[of.index].second);
        return {};
      case Kind::TailLine: {
        const rundeck::TailLine& line = ShownTailLines(s_)[of.index];
        if (name == "node") return text(line.node);
        if (name == "text") return text(line.text);
        return {};
      }
      // Texts, booleans, lists and partials have no members. A list's items are reached only
      // through a section on it.
      default:
        return {};
    }
  }

  template <std::size_t N>
  static Value among(const std::array<std::string_view, N>& names,
                     const std::array<std::string_view, N>& values, std::string_view name) {
    // Names and values are paired by position. The array of values may be a temporary, as the
    // result takes over a view from it and not the array.
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name) return text(values[i]);
    }
    return {};
  }

  static Value text(std::string_view t) { return Value{Kind::Text, t}; }

  Value top(int slot) const {
    // The partials are the last slots, so one comparison picks them out. A key with a template is
    // there but shows nothing; one without is missing, so an inverted section on it renders.
    if (slot >= kFirstPartial) {
      return partials_[slot - kFirstPartial] ? of(Kind::Other) : Value{};
    }
    if (slot >= kFirstFlag && slot < kSummary) {
      // A flag is false rather than missing when the trigger differs. "is_failure" is third among
      // the flags, so it compares the trigger with kTemplateKeys[2].
      return of(s_.trigger == kTemplateKeys[slot - kFirstFlag] ? Kind::True : Kind::False);
    }
    switch (slot) {
      case kJob:
        return of(Kind::Job);
      case kExecution:
        return of(Kind::Execution);
      case kTrigger:
        return text(s_.trigger);
      case kStatus:
        return text(s_.status);
      case kDuration:
        return text(once(duration_, [this] {
          return s_.durationSeconds ? FormatRunTime(*s_.durationSeconds) : std::string();
        }));
      case kSuccessfulNodes:
        return listOf(ListOf::SuccessfulNodes);
      case kSuccessfulNodesCount:
        return text(once(successCount_, [this] { return std::to_string(s_.successfulNodes); }));
      case kFailedNodes:
        return listOf(ListOf::FailedNodes);
      case kFailedNodesCount:
        return text(once(failedCount_, [this] { return std::to_string(s_.failedNodes.size()); }));
      case kOptions:
        return listOf(ListOf::Options);
      case kStreak:
        return text(s_.streak);
      case kSummary:
        return text(once(summary_, [this] { return ComposeMessage(s_, style_); }));
      case kLogTail:
        return listOf(ListOf::LogTail);
      case kLogTailText:
        return text(once(logTailText_, [this] {
          return s_.logTail ? rundeck::LogTailBlock(*s_.logTail, mode_) : std::string();
        }));
      default:
        return {};
    }
  }

  // A value written only once some tag shows it.
  template <typename Make>
  static std::string_view once(std::optional<std::string>& kept, Make make) {
    // Made on the first look-up, even one that only tests a section, and not changed afterwards:
    // views of it may be in open_ while the render goes on.
    if (!kept) kept = make();
    return *kept;
  }

  const Notification& s_;
  const ParseMode mode_;
  const SummaryStyle& style_;
  const std::array<bool, kTemplateKeys.size()>& partials_;
  std::string line_;
  bool sectionOnLine_ = false;
  std::vector<Value> open_;
  // Mutable because the look-ups that fill them are const.
  mutable std::optional<std::string> duration_, successCount_, failedCount_, summary_, logTailText_;
};

}  // namespace

bool IsTopLevelName(std::string_view name) { return topSlotOf(name) >= 0; }

// The spans point to static arrays, so they stay valid after the call. The names for nodes,
// options and tail lines are spelled again in Writer::member, and the two must agree.
std::span<const std::string_view> MembersOf(std::string_view value) {
  static constexpr std::array<std::string_view, 1> kNodeMembers{"name"};
  static constexpr std::array<std::string_view, 2> kOptionMembers{"name", "value"};
  static constexpr std::array<std::string_view, 2> kTailLineMembers{"node", "text"};
  if (value == "job") return kJobMembers;
  if (value == "execution") return kExecutionMembers;
  if (value == "successful_nodes" || value == "failed_nodes") return kNodeMembers;
  if (value == "options") return kOptionMembers;
  if (value == "log_tail") return kTailLineMembers;
  return {};
}

std::span<const rundeck::TailLine> ShownTailLines(const Notification& s) {
  // subspan needs an offset within the lines, so a count at or past the end gives an empty span.
  // With 10 lines and 3 dropped, the last 7 are shown.
  if (!s.logTail || s.logTail->dropped >= s.logTail->lines.size()) return {};
  return std::span<const rundeck::TailLine>(s.logTail->lines).subspan(s.logTail->dropped);
}

std::array<std::string_view, kJobMembers.size()> JobValues(const Notification& s) {
  // In the order of kJobMembers, since readers pair the two by index.
  return {s.jobName, s.group, s.project, s.jobID, s.jobDescription};
}

std::array<std::string_view, kExecutionMembers.size()> ExecutionValues(const Notification& s) {
  // In the order of kExecutionMembers. An absent ID becomes an empty text, so the name "id" is
  // still found.
  return {s.executionID ? std::string_view(*s.executionID) : "",
          s.execURL,
          s.user,
          s.executionStatus,
          s.argstring,
          s.startTime,
          s.endTime};
}

DirectTemplate::DirectTemplate() : pieces_(std::make_unique<std::vector<Piece>>()) {}
// This and the moves are defaulted here, where Piece is complete, as destroying the vector
// requires. A template that was moved from has no pieces and must not be rendered.
DirectTemplate::~DirectTemplate() = default;
DirectTemplate::DirectTemplate(DirectTemplate&&) noexcept = default;
DirectTemplate& DirectTemplate::operator=(DirectTemplate&&) noexcept = default;

std::optional<DirectTemplate> DirectTemplate::Of(
    std::string_view input, const std::array<bool, kTemplateKeys.size()>& partials) {
  using Op = Piece::Op;
  DirectTemplate t;
  t.partials_ = partials;
  // The lists being filled, the innermost section's last. The pointers stay valid because only the
  // last list grows: an outer one gets no new piece until the sections inside it are closed.
  std::vector<std::vector<Piece>*> open{t.pieces_.get()};
  std::string text;
  const auto flush = [&] {
    if (text.empty()) return;
    // Clearing after the move is needed, since a moved-from string has no specified contents.
    open.back()->push_back(Piece{Op::Text, std::move(text), {}, {}});
    text.clear();
  };
  for (std::size_t at = 0; at < input.size();) {
    if (input.substr(at, 2) == "{{") {
      flush();
      std::size_t from = at + 2;
      // The first test keeps input[from] in range when "{{" are the last two characters.
      const bool raw = at != input.size() - 2 && input[from] == '{';
      if (raw) ++from;
      const std::string_view close = raw ? "}}}" : "}}";
      const std::size_t end = input.find(close, from);
      if (end == std::string_view::npos) return std::nullopt;
      const std::string_view contents = trimmed(input.substr(from, end - from));
      // Moved past the tag before the branches below, because those for comments and closing tags
      // go straight on to the next turn of the loop.
      at = end + close.size();
      if (!contents.empty() && contents.front() == '=') return std::nullopt;  // new delimiters
      Op op = Op::Escaped;
      std::string_view name = contents;
      if (raw) {
        // A triple-brace tag has no sigils: "{{{#x}}}" writes the value named "#x".
        op = Op::Raw;
      } else if (!contents.empty()) {
        const char sigil = contents.front();
        if (sigil == '>') return std::nullopt;  // a partial: the engine includes it
        if (sigil == '!') continue;
        if (sigil == '/') {
          // A closing tag with no section open. The root list must stay on the stack, as pieces
          // are added to its last entry.
          if (open.size() == 1) return std::nullopt;
          open.pop_back();
          continue;
        }
        if (sigil == '#' || sigil == '^' || sigil == '&') {
          op = sigil == '#' ? Op::Section : sigil == '^' ? Op::Inverted : Op::Raw;
          // Trimmed again, so that "{{# job }}" names "job".
          name = trimmed(contents.substr(1));
        }
      }
      open.back()->push_back(Piece{op, {}, nameOf(name), {}});
      // Taken after the push, which may have moved the list's earlier pieces. What follows goes
      // into this section until its closing tag.
      if (op == Op::Section || op == Op::Inverted) open.push_back(&open.back()->back().children);
    } else if (input.substr(at, 2) == "\r\n") {
      // Tested ahead of the single characters, so that "\r\n" ends one line and not two.
      flush();
      open.back()->push_back(Piece{Op::Newline, "\r\n", {}, {}});
      at += 2;
    } else if (input[at] == '\n' || input[at] == '\r') {
      flush();
      open.back()->push_back(Piece{Op::Newline, std::string(1, input[at]), {}, {}});
      ++at;
    } else {
      text.push_back(input[at++]);
    }
  }
  flush();
  // A section was left open.
  if (open.size() != 1) return std::nullopt;
  return t;
}

std::string DirectTemplate::Render(const Notification& s, ParseMode mode,
                                   const SummaryStyle& style) const {
  // A new Writer for each call, so the values it keeps belong to one notification and the template
  // itself is only read.
  Writer w(s, mode, style, partials_);
  w.walk(*pieces_);
  // Without this the text after the last newline would be lost. It follows the same rule as other
  // lines, so a last line of only section tags adds nothing.
  w.endLine({});
  // A member of a local is not moved implicitly on return, hence the explicit move.
  return std::move(w.out);
}

}  // namespace handlers
