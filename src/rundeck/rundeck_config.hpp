// rundeck_config.hpp -- the "rundeck" settings: how the relay speaks Rundeck's formats
#pragma once

#include "json/config_decoder.hpp"

namespace rundeck {

// Everything about speaking to Rundeck. Each setting is off unless set.
struct RundeckConfig {
  // A body that opens with '<' is read as Rundeck's XML notification, the
  // format its webhooks send unless a job is switched to JSON.
  bool AcceptXml = false;
};

// Its keys in config.json.
extern const config_decoder::Keys<RundeckConfig> kRundeckKeys;

}  // namespace rundeck
