// config.hpp -- Config, the process-wide settings read once from config.json

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin_config.hpp"
#include "base/error.hpp"
#include "handlers/telegram_config.hpp"
#include "http/listen_address.hpp"
#include "inbound/inbound_config.hpp"
#include "json/config_decoder.hpp"
#include "queue/queue_config.hpp"
#include "routing/route_config.hpp"
#include "rundeck/rundeck_config.hpp"

// Everything the relay is told at start-up, read once from config.json.
struct Config {
  handlers::TelegramConfig Telegram;
  QueueConfig Queue;
  InboundConfig Inbound;
  AdminConfig Admin;
  rundeck::RundeckConfig Rundeck;
  // None: every summary goes to the "telegram" chat.
  std::vector<routing::Route> Routes;
  // Where Rundeck's requests are taken; none: port 8181 on every local address.
  std::optional<http::ListenAddress> Listen;
};

// The process-wide settings: written once before the listener exists, only read afterwards.
extern Config config;

// Reads the first JSON value of `text` into `into`, by the relay's reading rules:
// keys match exactly or else without regard to letter case, unknown members are
// ignored, null or missing members keep what `into` already holds, repeated keys
// are applied in order, and the first value of the wrong kind is reported once the
// whole value has been read.
MaybeError ReadConfig(std::string_view text, Config& into);

// The two ways loading can fail, kept apart because the log names them differently.
struct ConfigLoadResult {
  enum class Failure { None, Open, Parse };
  Failure failure = Failure::None;
  std::string message;
};

// Opens `path`, reads only as far as the end of its first JSON value, and fills `into`;
// with `unknown`, the members it let pass are added there too.
ConfigLoadResult LoadConfigFile(const std::string& path, Config& into,
                                std::vector<config_decoder::UnknownKey>* unknown = nullptr);
