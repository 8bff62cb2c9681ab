// rundeck_config.hpp -- the "rundeck" settings: how the relay speaks Rundeck's formats and API
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "json/config_decoder.hpp"

namespace rundeck {

// Which summaries carry the last lines of their execution's log, and how long
// the relay waits for Rundeck to give them.
struct LogTailConfig {
  std::int64_t Lines = 20;
  std::vector<std::string> Triggers{"failure", "retryablefailure"};
  std::int64_t TimeoutSeconds = 5;
};

// Everything about speaking to Rundeck. Each setting is off unless set.
struct RundeckConfig {
  // A body that opens with '<' is read as Rundeck's XML notification, the
  // format its webhooks send unless a job is switched to JSON.
  bool AcceptXml = false;
  // Rundeck's own address and a token of its API; only these are ever asked,
  // whatever host a notification names.
  std::string Url;
  std::string ApiToken;
  std::int64_t ApiVersion = 41;
  std::string CaFile;  // an internal CA for Rundeck's certificate; empty: the system's roots
  std::optional<LogTailConfig> LogTail;
};

// Its keys in config.json.
extern const config_decoder::Keys<RundeckConfig> kRundeckKeys;

// What no single key of the section can say, once all are read.
MaybeError CheckRundeck(const RundeckConfig& r);

}  // namespace rundeck
