// message_template.cpp -- templates read and compiled once, then rendered with each notification's
// values
#include "handlers/message_template.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <mutex>
#include <regex>
#include <sstream>

#include "base/utf8.hpp"
#include "handlers/message_body.hpp"

namespace handlers {

namespace mustache = kainjow::mustache;

namespace {

constexpr std::size_t kDefaultKey = kTemplateKeys.size() - 1;

// A partial's partials are counted as they are rendered: the check at start
// knows the templates' own tags, and this bound holds for any that hide
// behind changed delimiters.
constexpr int kMostPartials = 64;

std::string keyName(std::string_view where, std::size_t key) {
  std::string name = "\"";
  name.append(where).append(".").append(kTemplateKeys[key]).append("\"");
  return name;
}

std::variant<std::string, Error> readSource(const TemplateSource& source, std::string_view where,
                                            std::size_t key) {
  if (source.File.empty()) return source.Text;
  std::ifstream in(source.File, std::ios::binary);
  if (!in) {
    return Error{keyName(where, key) + " names a file that cannot be read: open " + source.File +
                 ": " + AsClause(std::strerror(errno))};
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The partials `text` names with the usual delimiters.
std::vector<std::string> partialsOf(const std::string& text) {
  static const std::regex tag(R"(\{\{\s*>\s*([^\s}]+)\s*\}\})");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), tag); it != std::sregex_iterator();
       ++it) {
    names.push_back((*it)[1].str());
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

mustache::data names(const std::vector<std::string_view>& nodes) {
  mustache::list list;
  for (std::string_view n : nodes) list.push_back(mustache::object{{"name", text(n)}});
  return list;
}

}  // namespace

struct MessageTemplates::Compiled {
  SummaryStyle style;
  std::array<std::string, kTemplateKeys.size()> sources;
  std::array<std::unique_ptr<mustache::mustache>, kTemplateKeys.size()> templates;
  std::mutex rendering;

  mustache::mustache* forTrigger(std::string_view trigger) const {
    if (std::optional<std::size_t> k = keyOf(trigger); k && *k != kDefaultKey && templates[*k]) {
      return templates[*k].get();
    }
    return templates[kDefaultKey].get();
  }

  // Every variable a template may show, from `s`; `partials` counts what it includes.
  mustache::data values(const Notification& s, int& partials) const {
    mustache::data d;
    d.set("job", mustache::object{{"name", text(s.jobName)},
                                  {"group", text(s.group)},
                                  {"project", text(s.project)},
                                  {"id", text(s.jobID)},
                                  {"description", text(s.jobDescription)}});
    d.set("execution", mustache::object{{"id", text(s.executionID.value_or(""))},
                                        {"href", text(s.execURL)},
                                        {"user", text(s.user)},
                                        {"status", text(s.executionStatus)},
                                        {"argstring", text(s.argstring)},
                                        {"date_started", text(s.startTime)},
                                        {"date_ended", text(s.endTime)}});
    d.set("trigger", text(s.trigger));
    d.set("status", text(s.status));
    d.set("duration", text(s.durationSeconds ? FormatRunTime(*s.durationSeconds) : ""));
    d.set("successful_nodes", names(s.successfulNodeNames));
    d.set("successful_nodes_count", std::to_string(s.successfulNodes));
    d.set("failed_nodes", names(s.failedNodes));
    d.set("failed_nodes_count", std::to_string(s.failedNodes.size()));
    mustache::list options;
    for (const auto& [name, value] : s.options) {
      options.push_back(mustache::object{{"name", text(name)}, {"value", text(value)}});
    }
    d.set("options", options);
    d.set("streak", s.streak);
    for (std::string_view trigger : kTemplateKeys) {
      if (trigger == kTemplateKeys[kDefaultKey]) continue;
      d.set(triggerFlag(trigger), s.trigger == trigger ? mustache::data::type::bool_true
                                                       : mustache::data::type::bool_false);
    }
    d.set("summary", ComposeMessage(s, style));
    d.set("log_tail", "");
    for (std::size_t k = 0; k < kTemplateKeys.size(); ++k) {
      if (!templates[k]) continue;
      d.set(std::string(kTemplateKeys[k]), mustache::partial([this, k, &partials]() {
              return ++partials > kMostPartials ? std::string() : sources[k];
            }));
    }
    return d;
  }
};

MessageTemplates::MessageTemplates(std::unique_ptr<Compiled> compiled)
    : compiled_(std::move(compiled)) {}

MessageTemplates::~MessageTemplates() = default;

std::variant<std::shared_ptr<MessageTemplates>, Error> MessageTemplates::Compile(
    const TemplateSources& sources, std::string_view where, const SummaryStyle& style) {
  auto c = std::make_unique<Compiled>();
  c->style = style;
  const ParseMode mode = style.Mode;
  for (std::size_t k = 0; k < kTemplateKeys.size(); ++k) {
    if (!sources.ByKey[k]) continue;
    auto read = readSource(*sources.ByKey[k], where, k);
    if (auto* e = std::get_if<Error>(&read)) return std::move(*e);
    c->sources[k] = std::move(std::get<std::string>(read));
    auto t = std::make_unique<mustache::mustache>(c->sources[k]);
    if (!t->is_valid()) {
      return Error{keyName(where, k) + " is not a valid template: " + t->error_message()};
    }
    t->set_custom_escape([mode](const std::string& value) { return Escaped(value, mode); });
    c->templates[k] = std::move(t);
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
          return Error{keyName(where, k) + " is not a valid template: the partial \"" + name +
                       "\" includes itself"};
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
  const std::lock_guard<std::mutex> lock(compiled_->rendering);
  return t->render(d);
}

std::string MessageTemplates::RenderWithin(const Notification& s, std::size_t maxUnits) {
  // Every value of a template is escaped, whatever the built-in summary's setting.
  SummaryStyle escaped = compiled_->style;
  escaped.EscapeMarkdown = true;
  std::string m =
      FitByCuttingValues(s, escaped, maxUnits, [this](const Notification& n) { return Render(n); });
  if (utf8::Utf16Units(m) <= maxUnits) return m;
  return ComposeWithin(s, compiled_->style, maxUnits);
}

MaybeError CompileTemplates(TelegramConfig& telegram) {
  if (!telegram.Templates.Any()) return std::nullopt;
  auto compiled =
      MessageTemplates::Compile(telegram.Templates, "telegram.templates", telegram.Summary);
  if (auto* e = std::get_if<Error>(&compiled)) return std::move(*e);
  telegram.Compiled = std::move(std::get<std::shared_ptr<MessageTemplates>>(compiled));
  return std::nullopt;
}

std::string ComposeText(const Notification& s, const TelegramConfig& telegram) {
  if (telegram.Compiled && telegram.Compiled->Covers(s.trigger)) {
    return telegram.Compiled->RenderWithin(s, kMaxMessageUnits);
  }
  return ComposeMessage(s, telegram.Summary);
}

std::string ComposeTextWithin(const Notification& s, const TelegramConfig& telegram,
                              std::size_t maxUnits) {
  if (telegram.Compiled && telegram.Compiled->Covers(s.trigger)) {
    return telegram.Compiled->RenderWithin(s, maxUnits);
  }
  return ComposeWithin(s, telegram.Summary, maxUnits);
}

}  // namespace handlers
