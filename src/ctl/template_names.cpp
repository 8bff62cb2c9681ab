// template_names.cpp -- the tags of the templates held against the values a summary gives them
#include "ctl/template_names.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

namespace ctl {
namespace {

// What a template may show at its top level, beside the templates themselves.
const std::set<std::string_view> kRootNames = {
    "job",
    "execution",
    "trigger",
    "status",
    "duration",
    "successful_nodes",
    "successful_nodes_count",
    "failed_nodes",
    "failed_nodes_count",
    "options",
    "streak",
    "summary",
    "log_tail",
    "log_tail_text",
    "is_start",
    "is_success",
    "is_failure",
    "is_avgduration",
    "is_retryablefailure",
};

// The members of the values that hold more, as "job.name" or inside {{#job}}.
const std::set<std::string_view>& membersOf(std::string_view value) {
  static const std::set<std::string_view> kNone;
  static const std::set<std::string_view> kJob = {"name", "group", "project", "id", "description"};
  static const std::set<std::string_view> kExecution = {
      "id", "href", "user", "status", "argstring", "date_started", "date_ended"};
  static const std::set<std::string_view> kNode = {"name"};
  static const std::set<std::string_view> kOption = {"name", "value"};
  static const std::set<std::string_view> kTailLine = {"node", "text"};
  if (value == "job") return kJob;
  if (value == "execution") return kExecution;
  if (value == "successful_nodes" || value == "failed_nodes") return kNode;
  if (value == "options") return kOption;
  if (value == "log_tail") return kTailLine;
  return kNone;
}

bool isTemplateKey(std::string_view name) {
  return std::find(handlers::kTemplateKeys.begin(), handlers::kTemplateKeys.end(), name) !=
         handlers::kTemplateKeys.end();
}

bool knownAtTop(std::string_view name) {
  if (kRootNames.count(name) || isTemplateKey(name)) return true;
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  return membersOf(name.substr(0, dot)).count(name.substr(dot + 1)) > 0;
}

// Whether `name` means a value inside the sections `open` (outermost first).
bool known(std::string_view name, const std::vector<std::string>& open) {
  if (name == "." || knownAtTop(name)) return true;
  return std::any_of(open.begin(), open.end(),
                     [name](const std::string& s) { return membersOf(s).count(name) > 0; });
}

std::vector<std::string> unknownNames(std::string_view text) {
  std::vector<std::string> unknown;
  if (text.find("{{=") != std::string_view::npos) return unknown;  // other delimiters: unread
  std::vector<std::string> open;
  for (std::size_t at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", at)) {
    const std::size_t end = text.find("}}", at + 2);
    if (end == std::string_view::npos) break;
    std::string_view tag = text.substr(at + 2, end - at - 2);
    at = end + 2;
    char sigil = 0;
    if (!tag.empty() && std::string_view("#^/&{>!").find(tag.front()) != std::string_view::npos) {
      sigil = tag.front();
      tag.remove_prefix(1);
    }
    if (sigil == '!') continue;
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t' || tag.back() == '}')) {
      tag.remove_suffix(1);
    }
    const std::string name(tag);
    if (sigil == '/') {
      if (!open.empty()) open.pop_back();
      continue;
    }
    const bool isKnown = sigil == '>' ? isTemplateKey(name) : known(name, open);
    if (!isKnown && std::find(unknown.begin(), unknown.end(), name) == unknown.end()) {
      unknown.push_back(name);
    }
    if (sigil == '#' || sigil == '^') open.push_back(name);
  }
  return unknown;
}

std::string sourceText(const handlers::TemplateSource& s) {
  if (s.File.empty()) return s.Text;
  std::ifstream in(s.File, std::ios::binary);  // a file that cannot be read stopped the load
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void checkSources(const std::string& where, const handlers::TemplateSources& sources,
                  std::vector<std::string>& findings) {
  for (std::size_t k = 0; k < sources.ByKey.size(); ++k) {
    if (!sources.ByKey[k]) continue;
    for (const std::string& name : unknownNames(sourceText(*sources.ByKey[k]))) {
      findings.push_back(where + "." + std::string(handlers::kTemplateKeys[k]) +
                         ": unknown variable \"" + name + "\", which renders empty");
    }
  }
}

}  // namespace

void CheckTemplateNames(const Config& c, std::vector<std::string>& findings) {
  checkSources("telegram.templates", c.Telegram.Templates, findings);
  for (std::size_t i = 0; i < c.Routes.size(); ++i) {
    checkSources("routes[" + std::to_string(i) + "].templates", c.Routes[i].Templates, findings);
  }
}

}  // namespace ctl
