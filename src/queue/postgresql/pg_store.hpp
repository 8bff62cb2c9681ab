// pg_store.hpp -- the queue in a PostgreSQL database, on a thread of its own
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "queue/store.hpp"

namespace queue {

// The queue in the schema "notify_relay" of a PostgreSQL database, over one
// connection used by a thread of its own (libpq blocks), with the same group
// commit as the SQLite file. Commits are synchronous, so an item answered for
// is on the server's disk. A lost connection is made again when a call needs
// it, no sooner than a pause that doubles from 1 s up to 4 s; until then
// every call fails at once with the last failure. Connects and prepares the
// schema first; fails when the database cannot be reached, refuses the
// login, or holds a newer schema.
std::variant<std::unique_ptr<Store>, Error> OpenPgStore(const std::string& url);

}  // namespace queue
