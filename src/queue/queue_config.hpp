// queue_config.hpp -- the "queue" settings: whether summaries wait, where, and for how long
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "json/config_decoder.hpp"

// The durable queue, an opt-in mode: when it is off, every notification is
// delivered while its sender waits, as without this record.
struct QueueConfig {
  bool Enabled = false;
  std::string Path = "queue.db";  // relative to the working directory unless absolute
  std::int64_t GiveUpAfterSeconds = 86400;
  // "sqlite": the file at Path. "postgresql": the database at Url, which
  // several relays may share.
  std::string Backend = "sqlite";
  // A libpq connection string or URI. Initialized, as every member is, so that
  // a brace list of the members before it still sets them all.
  std::string Url{};
  // How long a relay sharing the database holds a chat it delivers without
  // renewing: when it dies, another takes the chat over after this.
  std::int64_t LeaseSeconds = 30;
  // With "postgresql": a notification the database cannot take is kept in
  // the SQLite file at Path until it can, rather than refused.
  bool KeepLocally = false;
};

// What "queue" says once every key is read: the database needs its address.
MaybeError CheckQueue(const QueueConfig& q);

// Its keys in config.json.
extern const config_decoder::Keys<QueueConfig> kQueueKeys;
