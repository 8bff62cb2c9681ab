// template_names.hpp -- CheckTemplateNames: the variables a template names that no notification has
#pragma once

#include <string>
#include <vector>

#include "config.hpp"

namespace ctl {

// Adds a finding for each tag of a template or a button (telegram's and every
// route's) that names no value, since such a tag renders empty without a word.
void CheckTemplateNames(const Config& c, std::vector<std::string>& findings);

}  // namespace ctl
