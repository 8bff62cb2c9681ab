// template_context.cpp -- the engine's name look-up over a render's own values, with dotted names
// split once
#include "handlers/template_context.hpp"

namespace handlers {

namespace {

// What the whole set of values is, seen as the section "." at the top: an
// object, whose look-ups all fall through to the values themselves.
const mustache::data& topAsSection() {
  static const mustache::data empty{mustache::data::type::object};
  return empty;
}

const mustache::data* walk(const mustache::data* from, const std::vector<std::string>& parts,
                           std::size_t first) {
  for (std::size_t i = first; from != nullptr && i < parts.size(); ++i) from = from->get(parts[i]);
  return from;
}

}  // namespace

void SplitDottedName(std::string_view name, std::vector<std::string>& into) {
  into.clear();
  for (std::size_t from = 0; from < name.size();) {
    const std::size_t dot = std::min(name.find('.', from), name.size());
    into.emplace_back(name.substr(from, dot - from));
    from = dot + 1;
  }
}

void SplitNames::Add(std::string_view name) {
  if (name.find('.') == std::string_view::npos || name == ".") return;
  std::string key(name);
  if (parts_.count(key) != 0) return;
  SplitDottedName(name, parts_[key]);
}

const std::vector<std::string>& SplitNames::PartsOf(const std::string& name,
                                                    std::vector<std::string>& scratch) const {
  if (const auto at = parts_.find(name); at != parts_.end()) return at->second;
  SplitDottedName(name, scratch);
  return scratch;
}

TemplateContext::TemplateContext(const SplitNames& names, std::size_t values) : names_(names) {
  top_.reserve(values);
  open_.reserve(4);
}

void TemplateContext::Put(std::string_view name, mustache::data value) {
  top_.emplace_back(name, std::move(value));
}

void TemplateContext::push(const mustache::data* data) { open_.push_back(data); }

void TemplateContext::pop() { open_.pop_back(); }

const mustache::data* TemplateContext::top(std::string_view name) const {
  for (const auto& [n, value] : top_) {
    if (n == name) return &value;
  }
  return nullptr;
}

const mustache::data* TemplateContext::get(const std::string& name) const {
  if (name == ".") return open_.empty() ? &topAsSection() : open_.back();
  if (name.find('.') == std::string::npos) {
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
      if (const mustache::data* v = (*it)->get(name)) return v;
    }
    return top(name);
  }
  std::vector<std::string> scratch;
  const std::vector<std::string>& parts = names_.PartsOf(name, scratch);
  for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
    if (const mustache::data* v = walk(*it, parts, 0)) return v;
  }
  if (parts.empty()) return nullptr;
  return walk(top(parts.front()), parts, 1);
}

// Only the templates themselves are partials. The engine would also compile a
// text value as one, at render time: a value from the notification would then
// be read as a template, and one that does not compile writes the engine's
// error into the template that every thread renders.
const mustache::data* TemplateContext::get_partial(const std::string& name) const {
  for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
    if (const mustache::data* v = (*it)->get(name)) return v->is_partial() ? v : nullptr;
  }
  const mustache::data* v = top(name);
  return v != nullptr && v->is_partial() ? v : nullptr;
}

mustache::data TextValue(std::string_view value) {
  mustache::data d{mustache::data::type::string};
  // The string is the data's own, made for it and not const.
  const_cast<std::string&>(d.string_value()).assign(value);
  return d;
}

}  // namespace handlers
