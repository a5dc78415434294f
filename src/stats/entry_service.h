// EntryService: the one writer of forwarding tokens (entries). The
// dashboard's entry routes and the command-line tool's token commands both go
// through it, so validation, the exclusive-entry rules and the side effects
// of a write are the same whichever front end made the change.
//
// Owned by the process's composition root (the dashboard application, the
// command-line process); borrows that process's entry store, entry cache and
// quota tracker, which must outlive it. Its operations are awaitables run on
// the caller's event loop; SQLite, file and script work goes to the worker
// pool. The gateway notice and the reverse sync of system entries are
// injected (they live in higher layers).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "stats/entry.h"
#include "stats/quota.h"

namespace lumaro::stats {

class EntryStore;
class EntryAuthCache;

// A refusal the caller shows its user: `status_code` is the HTTP status a web
// front end answers with (400 bad target, 403 refused, 404 missing).
class ServiceError : public std::runtime_error {
 public:
  explicit ServiceError(const std::string& message, int status_code = 400, boost::json::object extra = {})
      : std::runtime_error(message), status_code(status_code), extra(std::move(extra)) {}
  int status_code;
  boost::json::object extra;
};

// Who asks for a change: "dashboard" or "cli", and the calling agent's id.
struct Caller {
  std::string source = "dashboard";
  std::string agent_id;
};

// Fields a non-owner may change on an exclusive entry.
inline constexpr const char* EXCLUSIVE_DASHBOARD_ALLOWED_FIELDS[] = {"status", "quota_type", "quota_period",
                                                                     "quota_call_limit", "quota_token_limit"};

// The reverse sync of a system entry into the calling agent's files: the
// metadata check made when metadata is written, and the sync itself. Both
// may block (files, a script); the service calls them on the worker pool.
class SystemEntrySync {
 public:
  virtual ~SystemEntrySync() = default;
  // The refusal of metadata whose sync paths are unusable ("<key>: why"),
  // or std::nullopt when they may be stored.
  virtual std::optional<std::string> check_metadata_blocking(const boost::json::object& metadata) = 0;
  // `entry_id` and `sync_results` (status lines in the order the steps ran).
  virtual boost::json::object sync_blocking(const Entry& entry) = 0;
};

struct EntryServiceHooks {
  // The configured providers' model lists by lower-case provider name
  // (models lower-cased); std::nullopt when no such provider is configured.
  // Read at the time of each call.
  std::function<std::optional<std::vector<std::string>>(const std::string& provider_lower)> provider_models;
  // Tells the running gateway to reload its entry cache; never throws for
  // ordinary failures. May be empty.
  std::function<boost::asio::awaitable<void>()> notify_gateway;
  // May be null: no reverse sync.
  SystemEntrySync* sync = nullptr;
};

class EntryService {
 public:
  EntryService(EntryStore& store, EntryAuthCache& cache, EntryQuotaTracker& quota, EntryServiceHooks hooks);

  // `entry` is complete: a free id, its key, hash and prefix made.
  boost::asio::awaitable<boost::json::object> create_entry(Entry entry);
  // `fields`: the named field values to change.
  boost::asio::awaitable<boost::json::object> update_entry(std::string id, boost::json::object fields, Caller caller);
  boost::asio::awaitable<boost::json::object> delete_entry(std::string id, Caller caller);
  boost::asio::awaitable<boost::json::object> regenerate_key(std::string id, Caller caller);
  boost::asio::awaitable<boost::json::object> resume_entry(std::string id);
  boost::asio::awaitable<boost::json::object> get_entry_quota_status(std::string id);

  // The entry's use in its current period as request_log records it (what
  // the gateway counted), its limits synced first. Blocking; any thread.
  QuotaUsage current_usage_blocking(const Entry& entry);

  // The store the service writes through, for readers (lists, details).
  EntryStore& store() { return store_; }

 private:
  boost::asio::awaitable<Entry> read_entry(const std::string& id);
  void check_specific_model(const std::string& provider, const std::string& model) const;
  boost::asio::awaitable<void> check_metadata(const boost::json::object& fields);
  void sync_quota(const Entry& entry);
  boost::asio::awaitable<Entry> auto_resume(Entry entry);
  boost::asio::awaitable<void> reload_and_notify();
  boost::asio::awaitable<void> reverse_sync(const Entry& entry, const std::string& id, boost::json::object& result);

  EntryStore& store_;
  EntryAuthCache& cache_;
  EntryQuotaTracker& quota_;
  EntryServiceHooks hooks_;
};

// 1234567 -> "1,234,567".
std::string group_thousands(std::int64_t n);

}  // namespace lumaro::stats
