// pg_store_steps.hpp -- a PostgreSQL store opened on the driver's server, and its calls run to
// their end
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "queue/postgresql/pg_store.hpp"
#include "support/pg_driver.hpp"

namespace pg_store_steps {

// Runs one store call to completion on a loop of the test's own.
template <typename Result>
Result await(boost::asio::awaitable<Result> op) {
  boost::asio::io_context io;
  Result out;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr, Result r) { out = r; });
  io.run();
  return out;
}

inline std::unique_ptr<queue::Store> open() {
  auto opened = queue::OpenPgStore(pg_driver::Env("PG_TCP_URL"));
  if (auto* e = std::get_if<Error>(&opened)) {
    ADD_FAILURE() << e->message;
    return nullptr;
  }
  return std::get<std::unique_ptr<queue::Store>>(std::move(opened));
}

inline queue::NewItem item(std::string chat, std::string text,
                           std::optional<std::string> key = std::nullopt,
                           std::string trigger = "success") {
  queue::NewItem n{std::move(chat), std::move(trigger), std::move(text), 1700000000};
  n.executionKey = std::move(key);
  return n;
}

inline std::vector<std::string> texts(const queue::ItemsResult& r) {
  std::vector<std::string> out;
  for (const auto& i : r.items) out.push_back(i.text);
  return out;
}

}  // namespace pg_store_steps
