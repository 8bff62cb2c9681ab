// message_template.cpp -- templates read and compiled once, then rendered with each notification's
// values
#include "handlers/message_template.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <sstream>

#include "handlers/message_body.hpp"
#include "handlers/template_context.hpp"
#include "handlers/template_render.hpp"
#include "handlers/visible_length.hpp"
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

// The names of the tags in `text` ("job.name" of {{job.name}}, "failed_nodes" of
// {{#failed_nodes}}); none when a tag changes the delimiters, so that then every
// value is given.
std::optional<std::vector<std::string>> rootNamesOf(std::string_view text) {
  if (text.find("{{=") != std::string_view::npos) return std::nullopt;
  std::vector<std::string> names;
  for (Tag& t : tagsOf(text)) names.push_back(std::move(t.name));
  return names;
}

// The values the templates show, decided once at start: each value costs its
// allocations on every render.
struct Shown {
  bool job = false, execution = false, trigger = false, status = false, duration = false,
       successfulNodes = false, successfulNodesCount = false, failedNodes = false,
       failedNodesCount = false, options = false, streak = false, summary = false, logTail = false,
       logTailText = false;
  std::array<bool, kJobMembers.size()> jobMembers{};
  std::array<bool, kExecutionMembers.size()> executionMembers{};
  std::array<bool, kTemplateKeys.size()> flags{}, partials{};
  std::size_t count = 0;  // of values at the top
};

// From the names the templates' tags use; none known: all of them.
Shown shownOf(const std::optional<std::vector<std::string>>& names) {
  // Whether `name`, or anything within it, is named.
  const auto shows = [&names](std::string_view name) {
    if (!names) return true;
    return std::any_of(names->begin(), names->end(), [name](std::string_view n) {
      return n.substr(0, name.size()) == name && (n.size() == name.size() || n[name.size()] == '.');
    });
  };
  // Whether `member` of `object` is: a section of the object shows all its members.
  const auto showsMember = [&names](std::string_view object, std::string_view member) {
    if (!names) return true;
    return std::any_of(names->begin(), names->end(), [object, member](std::string_view n) {
      return n == object || (n.size() == object.size() + 1 + member.size() &&
                             n.substr(0, object.size()) == object && n[object.size()] == '.' &&
                             n.substr(object.size() + 1) == member);
    });
  };
  Shown w;
  w.job = shows("job");
  for (std::size_t i = 0; i < kJobMembers.size(); ++i) {
    w.jobMembers[i] = showsMember("job", kJobMembers[i]);
  }
  w.execution = shows("execution");
  for (std::size_t i = 0; i < kExecutionMembers.size(); ++i) {
    w.executionMembers[i] = showsMember("execution", kExecutionMembers[i]);
  }
  w.trigger = shows("trigger");
  w.status = shows("status");
  w.duration = shows("duration");
  w.successfulNodes = shows("successful_nodes");
  w.successfulNodesCount = shows("successful_nodes_count");
  w.failedNodes = shows("failed_nodes");
  w.failedNodesCount = shows("failed_nodes_count");
  w.options = shows("options");
  w.streak = shows("streak");
  w.summary = shows("summary");
  w.logTail = shows("log_tail");
  w.logTailText = shows("log_tail_text");
  for (std::size_t k = 0; k < kTemplateKeys.size(); ++k) {
    w.flags[k] = k != kDefaultKey && shows(kTriggerFlags[k]);
    w.partials[k] = shows(kTemplateKeys[k]);
  }
  for (bool b : {w.job, w.execution, w.trigger, w.status, w.duration, w.successfulNodes,
                 w.successfulNodesCount, w.failedNodes, w.failedNodesCount, w.options, w.streak,
                 w.summary, w.logTail, w.logTailText}) {
    w.count += b;
  }
  w.count += std::count(w.flags.begin(), w.flags.end(), true) +
             std::count(w.partials.begin(), w.partials.end(), true);
  return w;
}

// An object of the members that are shown, from their values in the order of `names`.
template <std::size_t N>
mustache::data members(const std::array<std::string_view, N>& names,
                       const std::array<bool, N>& shown,
                       const std::array<std::string_view, N>& values) {
  mustache::data object;
  for (std::size_t i = 0; i < N; ++i) {
    if (shown[i]) object[std::string(names[i])] = TextValue(values[i]);
  }
  return object;
}

// A list of objects, each of the members `fill` sets on it for one of `items`.
template <typename Items, typename Fill>
mustache::data listOf(const Items& items, Fill fill) {
  mustache::data list{mustache::data::type::list};
  auto& elements = const_cast<mustache::list&>(list.list_value());  // the data's own, not const
  elements.resize(items.size());
  std::size_t i = 0;
  for (const auto& item : items) fill(elements[i++], item);
  return list;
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
  Shown shown;
  SplitNames dotted;

  // Those whose tags the relay writes itself; the others the engine renders.
  std::array<std::optional<DirectTemplate>, kTemplateKeys.size()> direct;

  // The key of the template that writes `trigger`: its own, or "default".
  std::size_t keyFor(std::string_view trigger) const {
    if (std::optional<std::size_t> k = keyOf(trigger); k && *k != kDefaultKey && templates[*k]) {
      return *k;
    }
    return kDefaultKey;
  }

  mustache::mustache* forTrigger(std::string_view trigger) const {
    return templates[keyFor(trigger)].get();
  }

  // Every variable a template shows, from `s`, at the top of `into`; `partials`
  // counts what it includes.
  void values(const Notification& s, int& partials, TemplateContext& into) const {
    const Shown& w = shown;
    if (w.job) {
      into.Put("job", members(kJobMembers, w.jobMembers, JobValues(s)));
    }
    if (w.execution) {
      into.Put("execution", members(kExecutionMembers, w.executionMembers, ExecutionValues(s)));
    }
    if (w.trigger) into.Put("trigger", TextValue(s.trigger));
    if (w.status) into.Put("status", TextValue(s.status));
    if (w.duration) {
      into.Put("duration",
               TextValue(s.durationSeconds ? FormatRunTime(*s.durationSeconds) : std::string()));
    }
    const auto names = [](mustache::data& element, std::string_view name) {
      element["name"] = TextValue(name);
    };
    if (w.successfulNodes) into.Put("successful_nodes", listOf(s.successfulNodeNames, names));
    if (w.successfulNodesCount) {
      into.Put("successful_nodes_count", TextValue(std::to_string(s.successfulNodes)));
    }
    if (w.failedNodes) into.Put("failed_nodes", listOf(s.failedNodes, names));
    if (w.failedNodesCount) {
      into.Put("failed_nodes_count", TextValue(std::to_string(s.failedNodes.size())));
    }
    if (w.options) {
      into.Put("options", listOf(s.options, [](mustache::data& element, const auto& option) {
                 element["name"] = TextValue(option.first);
                 element["value"] = TextValue(option.second);
               }));
    }
    if (w.streak) into.Put("streak", TextValue(s.streak));
    for (std::size_t k = 0; k < kTemplateKeys.size(); ++k) {
      if (!w.flags[k]) continue;
      into.Put(kTriggerFlags[k], s.trigger == kTemplateKeys[k] ? mustache::data::type::bool_true
                                                               : mustache::data::type::bool_false);
    }
    if (w.summary) into.Put("summary", TextValue(ComposeMessage(s, style)));
    if (w.logTail) {
      into.Put("log_tail", listOf(ShownTailLines(s),
                                  [](mustache::data& element, const rundeck::TailLine& line) {
                                    element["node"] = TextValue(line.node);
                                    element["text"] = TextValue(line.text);
                                  }));
    }
    if (w.logTailText) {
      into.Put("log_tail_text", TextValue(s.logTail ? rundeck::LogTailBlock(*s.logTail, style.Mode)
                                                    : std::string()));
    }
    for (std::size_t k = 0; k < kTemplateKeys.size(); ++k) {
      if (!templates[k] || !w.partials[k]) continue;
      into.Put(kTemplateKeys[k], mustache::partial([this, k, &partials]() {
                 return ++partials > kMostPartials ? std::string() : sources[k];
               }));
    }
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
  std::optional<std::vector<std::string>> names = std::vector<std::string>{};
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
    std::optional<std::vector<std::string>> roots = rootNamesOf(c->sources[k]);
    if (!roots) {
      names.reset();
    } else {
      for (const std::string& name : *roots) c->dotted.Add(name);
      if (names) names->insert(names->end(), roots->begin(), roots->end());
    }
  }
  c->shown = shownOf(names);
  std::array<bool, kTemplateKeys.size()> present{};
  for (std::size_t k = 0; k < kTemplateKeys.size(); ++k) present[k] = c->templates[k] != nullptr;
  for (std::size_t k = 0; k < kTemplateKeys.size(); ++k) {
    if (c->templates[k]) c->direct[k] = DirectTemplate::Of(c->sources[k], present);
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

std::variant<std::shared_ptr<MessageTemplates>, Error> MessageTemplates::CompileUnescaped(
    std::string_view text, const std::string& name) {
  auto c = std::make_unique<Compiled>();
  std::string& source = c->sources[kDefaultKey];
  source = text;
  auto t = std::make_unique<mustache::mustache>(source);
  if (!t->is_valid()) return Error{name + " is not a valid template: " + t->error_message()};
  t->set_custom_escape([](const std::string& value) { return value; });
  c->templates[kDefaultKey] = std::move(t);
  const std::optional<std::vector<std::string>> names = rootNamesOf(source);
  if (names) {
    for (const std::string& n : *names) c->dotted.Add(n);
  }
  c->shown = shownOf(names);
  return std::shared_ptr<MessageTemplates>(new MessageTemplates(std::move(c)));
}

bool MessageTemplates::Covers(std::string_view trigger) const {
  return compiled_->forTrigger(trigger) != nullptr;
}

std::string MessageTemplates::Render(const Notification& s) {
  const std::size_t k = compiled_->keyFor(s.trigger);
  mustache::mustache* t = compiled_->templates[k].get();
  if (t == nullptr) return ComposeMessage(s, compiled_->style);
  if (compiled_->direct[k]) {
    return compiled_->direct[k]->Render(s, compiled_->style.Mode, compiled_->style);
  }
  // As the engine's own render of data would, a template left invalid renders nothing.
  if (!t->is_valid()) return {};
  int partials = 0;
  TemplateContext values(compiled_->dotted, compiled_->shown.count);
  compiled_->values(s, partials, values);
  struct Appender {
    std::string text;
    Appender& operator<<(const std::string& piece) {
      text.append(piece);
      return *this;
    }
  } out;
  out.text.reserve(512);
  t->render(values, out);
  return std::move(out.text);
}

std::string MessageTemplates::RenderWithin(const Notification& s, std::size_t maxUnits) {
  std::string m = Render(s);
  const ParseMode mode = compiled_->style.Mode;
  if (FitsWithin(m, mode, maxUnits)) return m;
  // Every value of a template is escaped, whatever the built-in summary's setting.
  SummaryStyle escaped = compiled_->style;
  escaped.EscapeMarkdown = true;
  // The trigger is a value too, but it chooses the template and its sections:
  // a cut one would render another template, or the built-in summary.
  m = FitByCuttingValues(s, escaped, maxUnits, [this, &s](const Notification& cut) {
    Notification n = cut;
    n.trigger = s.trigger;
    return Render(n);
  });
  if (FitsWithin(m, mode, maxUnits)) return m;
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
  std::string m = ComposeMessage(s, shape.Summary);
  // In HTML or MarkdownV2 every value is escaped, so what the summary shows is all
  // Telegram holds against its limit, and it is cut to that.
  const ParseMode mode = shape.Summary.Mode;
  if (mode == ParseMode::Markdown || FitsWithin(m, mode, kMaxMessageUnits)) return m;
  return ComposeWithin(s, shape.Summary, kMaxMessageUnits);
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
