// EntryStore: persistence of entries in the `entries` table over a
// connection it borrows (shared with the process's other stores). Built by
// the composition root at start-up; any thread (the connection serialises SQL).
// Operations block on SQLite: from an event loop, run writes through
// base::run_blocking.
#pragma once

#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "stats/connection.h"
#include "stats/entry.h"
#include "stats/schema.h"

namespace lumaro::stats {

class EntryStore {
 public:
  explicit EntryStore(std::shared_ptr<Connection> db, const base::Clock& clock = base::system_clock());

  // Creates `entries` when missing and adds the columns older files lack.
  void init_table_blocking();

  // Stamps created_at/updated_at with now and inserts every field. A taken
  // id throws the database's primary-key error (SQLite::Exception).
  Entry create_blocking(Entry entry);
  std::optional<Entry> get_blocking(std::string_view id);
  // The entry with that key hash whatever its status.
  std::optional<Entry> get_by_api_key_hash_blocking(std::string_view key_hash);
  // System entries first, then by type and name; with exclude_system, only
  // the others.
  std::vector<Entry> list_all_blocking(bool exclude_system = false);

  // Writes only the named writable columns (values that do not fit a
  // column's type are dropped with a warning) plus updated_at, so a
  // concurrent change of other columns by another process survives.
  // Returns the entry as stored afterwards, or std::nullopt (and writes
  // nothing) when the id is absent. Keys, created_at, agent_instance_id,
  // company_id, exclusive and owner_agent are never written here.
  std::optional<Entry> update_blocking(std::string_view id, const boost::json::object& changes);

  // Makes, stores and returns a new key (hash, prefix and key); std::nullopt
  // when the entry is absent.
  std::optional<std::string> regenerate_key_blocking(std::string_view id);

  // True when a row was deleted.
  bool delete_entry_blocking(std::string_view id);

  // Row count and largest updated_at; std::nullopt when the read fails.
  std::optional<ChangeMarker> change_marker_blocking();

  const std::shared_ptr<Connection>& db() const { return db_; }
  const base::Clock& clock() const { return clock_; }

 private:
  std::shared_ptr<Connection> db_;
  const base::Clock& clock_;
};

}  // namespace lumaro::stats
