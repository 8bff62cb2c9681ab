// queue_config.hpp -- the "queue" settings: whether summaries wait in a file, and for how long
#pragma once

#include <cstdint>
#include <string>

#include "json/config_decoder.hpp"

// The durable queue, an opt-in mode: when it is off, every notification is
// delivered while its sender waits, as without this record.
struct QueueConfig {
  bool Enabled = false;
  std::string Path = "queue.db";  // relative to the working directory unless absolute
  std::int64_t GiveUpAfterSeconds = 86400;
};

// Its keys in config.json.
extern const config_decoder::Keys<QueueConfig> kQueueKeys;
