// queue_database.hpp -- QueueDatabase: the queue's items, in either backend, to an operator's
// commands
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "queue/queue_config.hpp"

namespace ctl {

using Row = std::vector<std::optional<std::string>>;
using Rows = std::vector<Row>;
// A statement's values, bound in the order of their $1, $2, … (never written into its text).
using Values = std::vector<std::string>;

// One connection to the queue a relay uses, opened for a command's statements.
// The statements name their table as {items}, each backend's own name for it.
class QueueDatabase {
 public:
  virtual ~QueueDatabase() = default;

  // The database of `config`, which must already be there; it is never made or migrated here.
  static std::variant<std::unique_ptr<QueueDatabase>, Error> Open(const QueueConfig& config);

  // Every value as text (none for NULL), rows in the order the statement gives.
  virtual std::variant<Rows, Error> Run(const std::string& sql, const Values& values) = 0;
  // A transaction that takes the items' writes at once: the relays wait for it, not it for them.
  virtual MaybeError Begin() = 0;
  virtual MaybeError Commit() = 0;
  virtual void Rollback() = 0;
  // Where the items are, as a message names it.
  virtual std::string Called() const = 0;
  virtual std::string ItemsTable() const = 0;

  // `sql` with {items} replaced by the backend's table.
  std::string Named(std::string_view sql) const;
};

std::unique_ptr<QueueDatabase> OpenSqliteQueue(const std::string& path, std::string& error);
std::unique_ptr<QueueDatabase> OpenPgQueue(const std::string& url, std::string& error);

}  // namespace ctl
