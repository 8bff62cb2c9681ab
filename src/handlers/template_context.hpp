// template_context.hpp -- where a render looks its tags' names up: the notification's values and
// the sections open around a tag
#pragma once

#include <kainjow/mustache.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace handlers {

namespace mustache = kainjow::mustache;

// `name` in the parts the engine splits it into: at each dot, without an empty last part.
void SplitDottedName(std::string_view name, std::vector<std::string>& into);

// The dotted names ("job.name") of a set of templates, split once at start, so
// that a render walks their parts without splitting them again.
class SplitNames {
 public:
  void Add(std::string_view name);

  // The parts of `name`, as SplitDottedName writes them; a name not added is split
  // into `scratch`.
  const std::vector<std::string>& PartsOf(const std::string& name,
                                          std::vector<std::string>& scratch) const;

 private:
  std::unordered_map<std::string, std::vector<std::string>> parts_;
};

// The names a render sees, with the engine's own rules: the innermost open
// section first, then its enclosing ones, then the values at the top. The top is
// a short list of this render's values rather than the engine's object, which
// would copy each value into a node of a hash map of its own.
class TemplateContext final : public mustache::basic_context<std::string> {
 public:
  // `names` outlives the context.
  explicit TemplateContext(const SplitNames& names, std::size_t values = 0);

  // A value at the top; `name` outlives the context.
  void Put(std::string_view name, mustache::data value);

  void push(const mustache::data* data) override;
  void pop() override;
  const mustache::data* get(const std::string& name) const override;
  const mustache::data* get_partial(const std::string& name) const override;

 private:
  const mustache::data* top(std::string_view name) const;

  const SplitNames& names_;
  std::vector<std::pair<std::string_view, mustache::data>> top_;
  std::vector<const mustache::data*> open_;  // the innermost last
};

// A value of text for the engine, filled in place: its data takes a string
// only by copy.
mustache::data TextValue(std::string_view value);

}  // namespace handlers
