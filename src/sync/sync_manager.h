// The pull of what the signed-in account manages on the web platform:
// forwarding tokens into the entry store and routing categories into the
// category store. Creates what is missing and overwrites the platform's
// fields of what exists; never deletes. Also the platform connectivity
// check. Every failure is a logged warning and a count of 0; nothing raises.
// Lives for one start-up on the caller's loop; store writes run on the
// worker pool.
#pragma once

#include "auth/permission.h"
#include "auth/permission_client.h"
#include "stats/category_store.h"
#include "stats/entry_store.h"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace lumaro::sync {

// Bytes of the random value behind a pulled entry's key hash.
inline constexpr std::size_t PULLED_KEY_RANDOM_BYTES = 32;

// The platform's information object, or an empty object when the request
// fails; logs either way.
boost::asio::awaitable<boost::json::object> check_connectivity(auth::PermissionClient& client);

// The writes of one pull, on the calling thread (blocking). The number of
// objects processed; an object without an id is skipped. A store failure
// throws, leaving the earlier rows written.
int apply_pulled_keys_blocking(stats::EntryStore& entries, const boost::json::array& keys);
int apply_pulled_categories_blocking(stats::CategoryStore& categories, const boost::json::array& list);

class SyncManager {
 public:
  SyncManager(auth::PermissionClient& client, const auth::PermissionStore& account)
      : client_(client), account_(account) {}

  boost::asio::awaitable<boost::json::object> check_connectivity() { return sync::check_connectivity(client_); }
  boost::asio::awaitable<int> sync_api_keys(stats::EntryStore& entries);
  boost::asio::awaitable<int> sync_categories(stats::CategoryStore& categories);

  struct StartupResult {
    bool platform = false;
    int api_keys = 0;
    int categories = 0;
  };
  // The check, the key pull, then the category pull; a failed check does
  // not stop the pulls.
  boost::asio::awaitable<StartupResult> full_startup_sync(stats::EntryStore& entries, stats::CategoryStore& categories);

 private:
  auth::PermissionClient& client_;
  const auth::PermissionStore& account_;
};

}  // namespace lumaro::sync
