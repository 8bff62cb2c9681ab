// template_render.hpp -- a template's tags compiled once into a form of the relay's own, rendered
// straight from a notification
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/parse_mode.hpp"
#include "handlers/telegram_config.hpp"
#include "summary.hpp"

namespace handlers {

// The members of the objects "job" and "execution", and their values in `s`.
inline constexpr std::array<std::string_view, 5> kJobMembers{"name", "group", "project", "id",
                                                             "description"};
inline constexpr std::array<std::string_view, 7> kExecutionMembers{
    "id", "href", "user", "status", "argstring", "date_started", "date_ended"};
std::array<std::string_view, kJobMembers.size()> JobValues(const Notification& s);
std::array<std::string_view, kExecutionMembers.size()> ExecutionValues(const Notification& s);
// The lines of the log's tail that the message keeps: those after the ones dropped to fit.
std::span<const rundeck::TailLine> ShownTailLines(const Notification& s);

// Whether a template finds `name` at its top level (the templates themselves
// included), and the members of the value `value` or of each of its items
// ("name" of each of "failed_nodes"; none for a text).
bool IsTopLevelName(std::string_view name);
std::span<const std::string_view> MembersOf(std::string_view value);

// "is_failure" and the like, by the place of their trigger in kTemplateKeys.
inline constexpr std::array<std::string_view, kTemplateKeys.size()> kTriggerFlags{
    "is_start", "is_success", "is_failure", "is_avgduration", "is_retryablefailure", ""};

// A template that the engine has found valid, read again into pieces that a
// render walks without the engine's data model: no value is copied, no name is
// looked up by its text. It writes what the engine writes, line by line, with
// the engine's rules for names, sections and lines that hold only section tags.
// Templates that change their delimiters or include partials are left to the
// engine (Of gives none).
class DirectTemplate {
 public:
  ~DirectTemplate();
  DirectTemplate(DirectTemplate&&) noexcept;
  DirectTemplate& operator=(DirectTemplate&&) noexcept;

  // `text` compiled, or none when the engine should render it. `partials`
  // says which of the keys of templates (kTemplateKeys) have a template: such
  // a key names a value that is there, though it shows nothing.
  static std::optional<DirectTemplate> Of(std::string_view text,
                                          const std::array<bool, kTemplateKeys.size()>& partials);

  // `s` written into the template, each value escaped for `mode` unless the tag
  // is raw; `style` writes {{summary}}.
  std::string Render(const Notification& s, ParseMode mode, const SummaryStyle& style) const;

  struct Piece;

 private:
  DirectTemplate();
  std::unique_ptr<std::vector<Piece>> pieces_;
  std::array<bool, kTemplateKeys.size()> partials_{};
};

}  // namespace handlers
