// message_template.cpp -- templates read and compiled once, then rendered with each notification's
// values
#include "handlers/message_template.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <sstream>

#include "base/utf8.hpp"
#include "handlers/message_body.hpp"
#include "rundeck/log_tail_block.hpp"

namespace handlers {

namespace mustache = kainjow::mustache;

namespace {

constexpr std::size_t kDefaultKey = kTemplateKeys.size() - 1;

// A partial's partials are counted as they are rendered: the check at start
// knows the templates' own tags, and this bound holds for any that hide
// behind changed delimiters.
constexpr int kMostPartials = 64;

std::string keyName(std::string_view whose, std::string_view where, std::size_t key) {
  std::string name(whose);
  name.append("\"");
  name.append(where).append(".").append(kTemplateKeys[key]).append("\"");
  return name;
}

std::variant<std::string, Error> readSource(const TemplateSource& source, std::string_view whose,
                                            std::string_view where, std::size_t key) {
  if (source.File.empty()) return source.Text;
  std::ifstream in(source.File, std::ios::binary);
  if (!in) {
    return Error{keyName(whose, where, key) + " names a file that cannot be read: open " +
                 source.File + ": " + AsClause(std::strerror(errno))};
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A tag as the usual delimiters write it: its sigil ('>' for a partial, '#' for
// a section, …, or none) and the name it starts with.
struct Tag {
  char sigil = 0;
  std::string name;
};

std::vector<Tag> tagsOf(std::string_view text) {
  constexpr std::string_view kSigils = "#^/&{>!";
  const auto isNameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.';
  };
  std::vector<Tag> tags;
  for (std::size_t at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", at)) {
    at += 2;
    Tag tag;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    if (at < text.size() && kSigils.find(text[at]) != std::string_view::npos)
      tag.sigil = text[at++];
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    const std::size_t from = at;
    while (at < text.size() && isNameChar(text[at])) ++at;
    tag.name = text.substr(from, at - from);
    tags.push_back(std::move(tag));
  }
  return tags;
}

// The partials `text` names with the usual delimiters.
std::vector<std::string> partialsOf(std::string_view text) {
  std::vector<std::string> names;
  for (Tag& t : tagsOf(text)) {
    if (t.sigil == '>') names.push_back(std::move(t.name));
  }
  return names;
}

std::optional<std::size_t> keyOf(std::string_view name) {
  for (std::size_t k = 0; k < kTemplateKeys.size(); ++k) {
    if (kTemplateKeys[k] == name) return k;
  }
  return std::nullopt;
}

std::string triggerFlag(std::string_view trigger) { return "is_" + std::string(trigger); }

mustache::data text(std::string_view value) { return mustache::data(std::string(value)); }

// One level of values: built as a map and moved in, since the engine copies what it is set.
using Values = mustache::object;

void put(Values& into, const char* name, mustache::data value) {
  into.emplace(name, std::move(value));
}

mustache::data names(const std::vector<std::string_view>& nodes) {
  mustache::list list;
  list.reserve(nodes.size());
  for (std::string_view n : nodes) list.emplace_back(mustache::object{{"name", text(n)}});
  return list;
}

// The names of the tags in `text` ("job.name" of {{job.name}}, "failed_nodes" of
// {{#failed_nodes}}); none when a tag changes the delimiters, so that then every
// value is given.
std::optional<std::vector<std::string>> rootNamesOf(std::string_view text) {
  if (text.find("{{=") != std::string_view::npos) return std::nullopt;
  std::vector<std::string> names;
  for (Tag& t : tagsOf(text)) names.push_back(std::move(t.name));
  return names;
}

}  // namespace

struct MessageTemplates::Compiled {
  SummaryStyle style;
  std::array<std::string, kTemplateKeys.size()> sources;
  // Rendered from any thread at once: the engine keeps what a render changes in
  // the render's own context and only reads the compiled template, whose error
  // text alone it would write, for a partial that does not compile; every
  // partial here is one of these templates, compiled at start.
  std::array<std::unique_ptr<mustache::mustache>, kTemplateKeys.size()> templates;

  mustache::mustache* forTrigger(std::string_view trigger) const {
    if (std::optional<std::size_t> k = keyOf(trigger); k && *k != kDefaultKey && templates[*k]) {
      return templates[*k].get();
    }
    return templates[kDefaultKey].get();
  }

  // The names the templates show; none known: all of them. Only those are
  // given, since each value costs its copies on every render.
  std::optional<std::vector<std::string>> shown = std::vector<std::string>{};

  // Whether `name`, or anything within it, is shown.
  bool shows(std::string_view name) const {
    if (!shown) return true;
    return std::any_of(shown->begin(), shown->end(), [name](std::string_view n) {
      return n.substr(0, name.size()) == name && (n.size() == name.size() || n[name.size()] == '.');
    });
  }

  // Whether `member` of `object` is: a section of the object shows all its members.
  bool showsMember(std::string_view object, std::string_view member) const {
    if (!shown) return true;
    return std::any_of(shown->begin(), shown->end(), [object, member](std::string_view n) {
      return n == object || (n.size() == object.size() + 1 + member.size() &&
                             n.substr(0, object.size()) == object && n[object.size()] == '.' &&
                             n.substr(object.size() + 1) == member);
    });
  }

  // The members of `object` that are shown, from their names and values.
  Values members(std::string_view object,
                 std::initializer_list<std::pair<const char*, std::string_view>> all) const {
    Values v;
    for (const auto& [name, value] : all) {
      if (showsMember(object, name)) v.emplace(name, text(value));
    }
    return v;
  }

  // Every variable a template may show, from `s`; `partials` counts what it includes.
  mustache::data values(const Notification& s, int& partials) const {
    Values d;
    if (shows("job")) {
      put(d, "job",
          members("job", {{"name", s.jobName},
                          {"group", s.group},
                          {"project", s.project},
                          {"id", s.jobID},
                          {"description", s.jobDescription}}));
    }
    if (shows("execution")) {
      put(d, "execution",
          members("execution", {{"id", s.executionID ? std::string_view(*s.executionID) : ""},
                                {"href", s.execURL},
                                {"user", s.user},
                                {"status", s.executionStatus},
                                {"argstring", s.argstring},
                                {"date_started", s.startTime},
                                {"date_ended", s.endTime}}));
    }
    if (shows("trigger")) put(d, "trigger", text(s.trigger));
    if (shows("status")) put(d, "status", text(s.status));
    if (shows("duration")) {
      put(d, "duration", text(s.durationSeconds ? FormatRunTime(*s.durationSeconds) : ""));
    }
    if (shows("successful_nodes")) put(d, "successful_nodes", names(s.successfulNodeNames));
    if (shows("successful_nodes_count")) {
      put(d, "successful_nodes_count", std::to_string(s.successfulNodes));
    }
    if (shows("failed_nodes")) put(d, "failed_nodes", names(s.failedNodes));
    if (shows("failed_nodes_count")) {
      put(d, "failed_nodes_count", std::to_string(s.failedNodes.size()));
    }
    if (shows("options")) {
      mustache::list options;
      options.reserve(s.options.size());
      for (const auto& [name, value] : s.options) {
        options.emplace_back(mustache::object{{"name", text(name)}, {"value", text(value)}});
      }
      put(d, "options", std::move(options));
    }
    if (shows("streak")) put(d, "streak", s.streak);
    for (std::string_view trigger : kTemplateKeys) {
      if (trigger == kTemplateKeys[kDefaultKey]) continue;
      const std::string flag = triggerFlag(trigger);
      if (!shows(flag)) continue;
      d.emplace(flag, s.trigger == trigger ? mustache::data::type::bool_true
                                           : mustache::data::type::bool_false);
    }
    if (shows("summary")) put(d, "summary", ComposeMessage(s, style));
    if (shows("log_tail")) {
      mustache::list lines;
      if (s.logTail) {
        for (std::size_t i = s.logTail->dropped; i < s.logTail->lines.size(); ++i) {
          const rundeck::TailLine& line = s.logTail->lines[i];
          lines.emplace_back(
              mustache::object{{"node", text(line.node)}, {"text", text(line.text)}});
        }
      }
      put(d, "log_tail", std::move(lines));
    }
    if (shows("log_tail_text")) {
      put(d, "log_tail_text", s.logTail ? rundeck::LogTailBlock(*s.logTail, style.Mode) : "");
    }
    for (std::size_t k = 0; k < kTemplateKeys.size(); ++k) {
      if (!templates[k] || !shows(kTemplateKeys[k])) continue;
      d.emplace(std::string(kTemplateKeys[k]), mustache::partial([this, k, &partials]() {
                  return ++partials > kMostPartials ? std::string() : sources[k];
                }));
    }
    return mustache::data(std::move(d));
  }
};

MessageTemplates::MessageTemplates(std::unique_ptr<Compiled> compiled)
    : compiled_(std::move(compiled)) {}

MessageTemplates::~MessageTemplates() = default;

std::variant<std::shared_ptr<MessageTemplates>, Error> MessageTemplates::Compile(
    const TemplateSources& sources, std::string_view whose, std::string_view where,
    const SummaryStyle& style) {
  auto c = std::make_unique<Compiled>();
  c->style = style;
  const ParseMode mode = style.Mode;
  for (std::size_t k = 0; k < kTemplateKeys.size(); ++k) {
    if (!sources.ByKey[k]) continue;
    auto read = readSource(*sources.ByKey[k], whose, where, k);
    if (auto* e = std::get_if<Error>(&read)) return std::move(*e);
    c->sources[k] = std::move(std::get<std::string>(read));
    auto t = std::make_unique<mustache::mustache>(c->sources[k]);
    if (!t->is_valid()) {
      return Error{keyName(whose, where, k) + " is not a valid template: " + t->error_message()};
    }
    t->set_custom_escape([mode](const std::string& value) { return Escaped(value, mode); });
    c->templates[k] = std::move(t);
    if (c->shown) {
      std::optional<std::vector<std::string>> roots = rootNamesOf(c->sources[k]);
      if (roots) {
        c->shown->insert(c->shown->end(), roots->begin(), roots->end());
      } else {
        c->shown.reset();
      }
    }
  }
  // A template that includes itself, at once or through others, would never end.
  for (std::size_t k = 0; k < kTemplateKeys.size(); ++k) {
    std::vector<std::vector<std::size_t>> todo{{k}};
    while (!todo.empty()) {
      std::vector<std::size_t> at = std::move(todo.back());
      todo.pop_back();
      for (const std::string& name : partialsOf(c->sources[at.back()])) {
        const std::optional<std::size_t> next = keyOf(name);
        if (!next || !c->templates[*next]) continue;  // renders empty
        if (*next == k) {
          return Error{keyName(whose, where, k) + " is not a valid template: the partial \"" +
                       name + "\" includes itself"};
        }
        if (std::find(at.begin(), at.end(), *next) != at.end()) continue;  // another's loop
        std::vector<std::size_t> longer = at;
        longer.push_back(*next);
        todo.push_back(std::move(longer));
      }
    }
  }
  return std::shared_ptr<MessageTemplates>(new MessageTemplates(std::move(c)));
}

bool MessageTemplates::Covers(std::string_view trigger) const {
  return compiled_->forTrigger(trigger) != nullptr;
}

std::string MessageTemplates::Render(const Notification& s) {
  mustache::mustache* t = compiled_->forTrigger(s.trigger);
  if (t == nullptr) return ComposeMessage(s, compiled_->style);
  int partials = 0;
  const mustache::data d = compiled_->values(s, partials);
  std::string out;
  out.reserve(512);
  t->render(d, [&out](const std::string& piece) { out.append(piece); });
  return out;
}

std::string MessageTemplates::RenderWithin(const Notification& s, std::size_t maxUnits) {
  std::string m = Render(s);
  // A message of no more bytes than that cannot be longer in units, so most are not counted.
  if (m.size() <= maxUnits || utf8::Utf16Units(m) <= maxUnits) return m;
  // Every value of a template is escaped, whatever the built-in summary's setting.
  SummaryStyle escaped = compiled_->style;
  escaped.EscapeMarkdown = true;
  m = FitByCuttingValues(s, escaped, maxUnits, [this](const Notification& n) { return Render(n); });
  if (utf8::Utf16Units(m) <= maxUnits) return m;
  return ComposeWithin(s, compiled_->style, maxUnits);
}

MaybeError CompileTemplates(TelegramConfig& telegram, const std::vector<routing::Route>& routes) {
  if (telegram.Templates.Any()) {
    auto compiled =
        MessageTemplates::Compile(telegram.Templates, "", "telegram.templates", telegram.Summary);
    if (auto* e = std::get_if<Error>(&compiled)) return std::move(*e);
    telegram.Compiled = std::move(std::get<std::shared_ptr<MessageTemplates>>(compiled));
  }
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const routing::Route& r = routes[i];
    if (!r.ShapesItsOwn()) continue;
    MessageShape shape{telegram.Summary, nullptr};
    if (r.Mode) shape.Summary.Mode = *r.Mode;
    const bool own = r.Templates.Any();
    const TemplateSources& sources = own ? r.Templates : telegram.Templates;
    if (sources.Any()) {
      auto compiled =
          MessageTemplates::Compile(sources, own ? routing::RouteLabel(r, i) + ": " : "",
                                    own ? "templates" : "telegram.templates", shape.Summary);
      if (auto* e = std::get_if<Error>(&compiled)) return std::move(*e);
      shape.Compiled = std::move(std::get<std::shared_ptr<MessageTemplates>>(compiled));
    }
    telegram.RouteShapes[routing::RouteName(r, i)] = std::move(shape);
  }
  return std::nullopt;
}

std::string ComposeText(const Notification& s, const TelegramConfig& telegram,
                        std::string_view route) {
  const MessageShape shape = ShapeFor(telegram, route);
  if (shape.Compiled && shape.Compiled->Covers(s.trigger)) {
    return shape.Compiled->RenderWithin(s, kMaxMessageUnits);
  }
  // A log's lines can be many; they give way first, and then the longest values.
  if (s.logTail) return ComposeWithin(s, shape.Summary, kMaxMessageUnits);
  return ComposeMessage(s, shape.Summary);
}

std::string ComposeTextWithin(const Notification& s, const TelegramConfig& telegram,
                              std::size_t maxUnits, std::string_view route) {
  const MessageShape shape = ShapeFor(telegram, route);
  if (shape.Compiled && shape.Compiled->Covers(s.trigger)) {
    return shape.Compiled->RenderWithin(s, maxUnits);
  }
  return ComposeWithin(s, shape.Summary, maxUnits);
}

std::vector<std::string> TextsFor(const Notification& s, const TelegramConfig& telegram,
                                  const std::vector<Destination>& targets, std::string composed) {
  std::vector<std::string> texts;
  texts.reserve(targets.size());
  for (const Destination& to : targets) {
    const bool own = !to.route.empty() && telegram.RouteShapes.count(to.route) != 0;
    texts.push_back(own ? ComposeText(s, telegram, to.route) : composed);
  }
  return texts;
}

}  // namespace handlers
