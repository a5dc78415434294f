// Whether the key an application will send is still an active token of the
// gateway: detection finds the key in the application's files (as its
// hash), the entries table says what became of it. Both roads that
// configure applications, the dashboard's list and `config status`, judge
// an application by it. Stateless; blocking (SQLite); any thread.
#pragma once

#include <vector>

#include "auto_config/apps/models.h"

namespace lumaro::stats {
class EntryStore;
}

namespace lumaro::auto_config {

// Sets `app.token_state` from `entries` when detection found a key;
// leaves it unchecked otherwise.
void check_token_blocking(DetectedApp& app, stats::EntryStore& entries);
void check_tokens_blocking(std::vector<DetectedApp>& apps, stats::EntryStore& entries);

}  // namespace lumaro::auto_config
