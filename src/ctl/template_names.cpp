// template_names.cpp -- the tags of the templates held against the values a summary gives them
#include "ctl/template_names.hpp"

#include <algorithm>
#include <fstream>
#include <span>
#include <sstream>
#include <string_view>
#include <utility>

#include "handlers/inline_keyboard.hpp"
#include "handlers/template_render.hpp"

namespace ctl {
namespace {

// Finds tags that name no value by reading the templates' text, without rendering anything.
// CheckTemplateNames walks telegram's settings and then each route's, and checkSources and
// checkButtons pass every text to unknownNames. That scans the tags in order, keeps a stack of the
// open sections, and judges each name against the handlers' own lists of names and members.
// Findings are appended to the caller's vector, each led by the path of its setting.
bool isMemberOf(std::string_view value, std::string_view member) {
  const std::span<const std::string_view> members = handlers::MembersOf(value);
  return std::find(members.begin(), members.end(), member) != members.end();
}

// A "{{>name}}" tag includes another template, so its name is held against the template keys and
// not against the values.
bool isTemplateKey(std::string_view name) {
  return std::find(handlers::kTemplateKeys.begin(), handlers::kTemplateKeys.end(), name) !=
         handlers::kTemplateKeys.end();
}

// Whether `name` is a value a template finds from its top, "job.name" included.
bool knownAtTop(std::string_view name) {
  if (handlers::IsTopLevelName(name)) return true;
  const std::size_t dot = name.find('.');
  return dot != std::string_view::npos && isMemberOf(name.substr(0, dot), name.substr(dot + 1));
}

// Whether `name` means a value inside the sections `open` (outermost first).
bool known(std::string_view name, const std::vector<std::string>& open) {
  if (name == "." || knownAtTop(name)) return true;
  return std::any_of(open.begin(), open.end(),
                     [name](const std::string& s) { return isMemberOf(s, name); });
}

// Gives each unknown name once, in the order of first appearance. In
// "{{#job}}{{name}}{{/job}}{{name}}" the first name may be a member of job; the second is judged
// with no section open.
std::vector<std::string> unknownNames(std::string_view text) {
  std::vector<std::string> unknown;
  if (text.find("{{=") != std::string_view::npos) return unknown;  // other delimiters: unread
  std::vector<std::string> open;
  for (std::size_t at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", at)) {
    const std::size_t end = text.find("}}", at + 2);
    // A tag that never closes ends the scan; the names found so far are still returned.
    if (end == std::string_view::npos) break;
    // For "{{#job}}" at 0, `end` is 6 and the tag is the 4 characters "#job"; the scan goes on at
    // 8.
    std::string_view tag = text.substr(at + 2, end - at - 2);
    // Moved on before the tag is judged, because the `continue`s below would otherwise find the
    // same tag again without end.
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
      // Closes the innermost section without comparing names; a closing tag with nothing open is
      // passed over.
      if (!open.empty()) open.pop_back();
      continue;
    }
    const bool isKnown = sigil == '>' ? isTemplateKey(name) : known(name, open);
    if (!isKnown && std::find(unknown.begin(), unknown.end(), name) == unknown.end()) {
      unknown.push_back(name);
    }
    // Pushed after its own name was judged, so a section is looked up among those around it.
    // Unknown sections are pushed too, or their closing tag would pop an outer one.
    if (sigil == '#' || sigil == '^') open.push_back(name);
  }
  return unknown;
}

// A file wins over inline text when both are set.
std::string sourceText(const handlers::TemplateSource& s) {
  if (s.File.empty()) return s.Text;
  std::ifstream in(s.File, std::ios::binary);  // a file that cannot be read stopped the load
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void checkSources(const std::string& where, const handlers::TemplateSources& sources,
                  std::vector<std::string>& findings) {
  // `k` indexes ByKey and kTemplateKeys alike, so the two must keep the same order.
  for (std::size_t k = 0; k < sources.ByKey.size(); ++k) {
    if (!sources.ByKey[k]) continue;
    for (const std::string& name : unknownNames(sourceText(*sources.ByKey[k]))) {
      findings.push_back(where + "." + std::string(handlers::kTemplateKeys[k]) +
                         ": unknown variable \"" + name + "\", which renders empty");
    }
  }
}

// Rows and buttons are counted from 0: the third button of the first row under "telegram.buttons"
// is reported as "telegram.buttons[0][2].text" or ".url".
void checkButtons(const std::string& where, const std::optional<handlers::ButtonRows>& rows,
                  std::vector<std::string>& findings) {
  if (!rows) return;
  for (std::size_t r = 0; r < rows->size(); ++r) {
    for (std::size_t b = 0; b < (*rows)[r].size(); ++b) {
      const handlers::ButtonSource& button = (*rows)[r][b];
      const std::string at = where + "[" + std::to_string(r) + "][" + std::to_string(b) + "].";
      for (const auto& [key, text] : {std::pair{"text", &button.Text}, {"url", &button.Url}}) {
        for (const std::string& name : unknownNames(*text)) {
          findings.push_back(at + key + ": unknown variable \"" + name + "\", which renders empty");
        }
      }
      // An address with a tag is known only once a notification fills it in.
      if (button.Url.find("{{") == std::string::npos &&
          !handlers::AddressTelegramTakes(button.Url)) {
        findings.push_back(at + "url: \"" + button.Url +
                           "\" is an address Telegram refuses (http or https to a host with a dot "
                           "in its name, or tg), so the button is always left out");
      }
    }
  }
}

}  // namespace

// Routes are named by their position from 0, so the second one's findings begin with "routes[1]".
void CheckTemplateNames(const Config& c, std::vector<std::string>& findings) {
  checkSources("telegram.templates", c.Telegram.Templates, findings);
  checkButtons("telegram.buttons", c.Telegram.Buttons, findings);
  for (std::size_t i = 0; i < c.Routes.size(); ++i) {
    const std::string route = "routes[" + std::to_string(i) + "]";
    checkSources(route + ".templates", c.Routes[i].Templates, findings);
    checkButtons(route + ".buttons", c.Routes[i].Buttons, findings);
  }
}

}  // namespace ctl
