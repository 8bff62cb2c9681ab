// local_keep.hpp -- the queue database with a local file for what it cannot take, and its forwarder
#pragma once

#include <memory>
#include <string>

#include "queue/store.hpp"

namespace queue {

// `database` as the relay uses it, except that a notification it cannot take
// (unreachable, or its call ran out of time) is kept in the SQLite file at
// `path` and answered for once it is there. A forwarder of its own moves what
// the file keeps into the database as soon as that takes it again, oldest
// first, each with the copy key it would have had; until the file is empty,
// new notifications are kept behind the others, so their order holds.
// Delivery is the database's alone. The file is opened at once, so that what
// an earlier run kept goes on; a file that cannot be opened is logged and
// tried again each time a notification needs it.
std::unique_ptr<Store> KeepLocally(std::unique_ptr<Store> database, std::string path);

}  // namespace queue
