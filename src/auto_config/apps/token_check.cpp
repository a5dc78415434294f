/*
 * Judges whether the key detection found in an application still belongs to a usable gateway
 * entry. The result is active, paused or disabled, or another status kept in token_status. When no
 * entry has the hash, it is rekeyed if the app's entry id still exists, else deleted.
 */
#include "auto_config/apps/token_check.h"

#include "stats/entry_store.h"

namespace lumaro::auto_config {

void check_token_blocking(DetectedApp& app, stats::EntryStore& entries) {
  // State and status are reset first, so a re-check never keeps the result of an earlier call.
  app.token_state = TokenState::unchecked;
  app.token_status.clear();
  if (!app.current_key_hash) return;
  const std::optional<stats::Entry> entry = entries.get_by_api_key_hash_blocking(*app.current_key_hash);
  if (!entry) {
    // The key's entry may still be there under a key made anew.
    const bool rekeyed = app.current_entry_id && entries.get_blocking(*app.current_entry_id).has_value();
    app.token_state = rekeyed ? TokenState::rekeyed : TokenState::deleted;
    return;
  }
  if (entry->is_active()) {
    app.token_state = TokenState::active;
  } else if (entry->status == "paused") {
    app.token_state = TokenState::paused;
  } else if (entry->status == "disabled") {
    app.token_state = TokenState::disabled;
  } else {
    app.token_state = TokenState::inactive;
    app.token_status = entry->status;
  }
}

void check_tokens_blocking(std::vector<DetectedApp>& apps, stats::EntryStore& entries) {
  for (DetectedApp& app : apps) check_token_blocking(app, entries);
}

}  // namespace lumaro::auto_config
