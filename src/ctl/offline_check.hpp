// offline_check.hpp -- CheckOffline: what config.json holds that would stop or silence the relay
#pragma once

#include <string>
#include <vector>

#include "config.hpp"

namespace ctl {

// config.json read as the relay reads it, and what is wrong with it.
struct CheckedConfig {
  Config config;
  bool usable = false;  // read without the refusal the relay would stop on
  std::vector<std::string> findings;
};

// Reads `path` and finds, one line each: the refusal the relay would stop with
// (in its own words), every member it would let pass unread, and settings that
// read well but cannot deliver.
CheckedConfig CheckOffline(const std::string& path);

}  // namespace ctl
