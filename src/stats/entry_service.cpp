/*
 * Carries out every write to entries for both front ends, plus the side effects that follow a
 * write. Each public operation reads or validates first and hands SQLite and hook work to the
 * worker pool through run_blocking. Once the store accepts a write, the operation syncs quota
 * limits, reloads the entry cache, notifies the gateway and, for system entries, runs the reverse
 * sync, in that order. Refusals the caller must show are thrown as ServiceError with an HTTP-style
 * status. Tracker, notice and reverse-sync failures are only logged, so a stored write is not
 * reported as failed because of them.
 */
#include "stats/entry_service.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "base/blocking.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "stats/entry_auth_cache.h"
#include "stats/entry_store.h"
#include "stats/quota.h"

namespace lumaro::stats {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

base::Logger entry_service_log() { return base::logger("lumaro.entry-service"); }

// Only a command-line caller with a non-empty agent id can own an entry. A dashboard caller, or a
// CLI caller with an empty id, never matches, even when the entry's owner_agent is also empty.
bool is_owner(const Entry& entry, const Caller& caller) {
  return caller.source == "cli" && !caller.agent_id.empty() && caller.agent_id == entry.owner_agent;
}

// Non-exclusive entries pass for anyone; an exclusive one passes only for its owner. The refusal
// names the owning agent, or a generic creator when owner_agent is empty, and appends the action
// word, so delete and key regeneration share one message form.
void check_exclusive_action(const Entry& entry, const Caller& caller, const std::string& action) {
  if (entry.exclusive == 0 || is_owner(entry, caller)) return;
  std::string who = entry.owner_agent.empty() ? "创建者" : "agent '" + entry.owner_agent + "'";
  throw ServiceError("专属令牌 '" + entry.name + "' 仅能由" + who + "通过 CLI " + action, 403);
}

// Exact, case-sensitive match against the three protocols; anything else, an empty string
// included, is a 400.
void check_protocol(const std::string& protocol) {
  if (protocol != "anthropic" && protocol != "openai" && protocol != "responses")
    throw ServiceError("不支持的协议 '" + protocol + "'，应为 anthropic、openai 或 responses");
}

}  // namespace

// Writes the digits of the magnitude right to left, putting a comma before every group of three,
// then adds the sign and reverses the text. Example: for 1234567 the reversed digits "7654321" are
// emitted as "765,432,1", which reverses to "1,234,567".
std::string group_thousands(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    // count is nonzero and divisible by three exactly when a full group has just been emitted, so
    // no comma lands at either end.
    if (count && count % 3 == 0) out.push_back(',');
    out.push_back(*it);
    ++count;
  }
  if (n < 0) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

EntryService::EntryService(EntryStore& store, EntryAuthCache& cache, EntryQuotaTracker& quota, EntryServiceHooks hooks)
    : store_(store), cache_(cache), quota_(quota), hooks_(std::move(hooks)) {}

// A missing id becomes the 404 that update, delete, key regeneration, resume and the quota status
// all rely on before touching anything.
asio::awaitable<Entry> EntryService::read_entry(const std::string& id) {
  auto read = [this, &id] { return store_.get_blocking(id); };
  std::optional<Entry> entry = co_await base::run_blocking(read);
  if (!entry) throw ServiceError("Entry not found", 404);
  co_return std::move(*entry);
}

// Both names are lower-cased for the lookup, matching the hook's lower-case lists, so "ACME" with
// "Big-Model" is found as acme and big-model. Without a provider_models hook every provider counts
// as unconfigured. Error messages quote the names as the caller gave them.
void EntryService::check_specific_model(const std::string& provider, const std::string& model) const {
  if (provider.empty() || model.empty()) throw ServiceError("指定模型路由需要同时提供 provider 和 model");
  std::optional<std::vector<std::string>> models;
  if (hooks_.provider_models) models = hooks_.provider_models(base::text::lower(provider));
  if (!models) throw ServiceError("指定的 Provider '" + provider + "' 尚未配置");
  std::string wanted = base::text::lower(model);
  if (std::find(models->begin(), models->end(), wanted) == models->end())
    throw ServiceError("指定的模型 '" + model + "' 未在 Provider '" + provider + "' 中配置或未验证");
}

// Checks only when a sync hook exists and the fields carry an object-valued "metadata"; otherwise
// it passes silently. A refusal string from the hook becomes a 400 before anything is written.
asio::awaitable<void> EntryService::check_metadata(const bj::object& fields) {
  if (!hooks_.sync) co_return;
  auto it = fields.find("metadata");
  if (it == fields.end() || !it->value().is_object()) co_return;
  const bj::object& metadata = it->value().get_object();
  auto check = [this, &metadata] { return hooks_.sync->check_metadata_blocking(metadata); };
  if (auto refusal = co_await base::run_blocking(check)) throw ServiceError(*refusal);
}

// Pushes the entry's limits into this process's tracker. A failure is only logged, so the store
// write that came before still counts as done.
void EntryService::sync_quota(const Entry& entry) {
  try {
    quota_.sync_entry_limits(entry.id, entry.quota_type, entry.quota_period, entry.quota_token_limit,
                             entry.quota_call_limit);
  } catch (const std::exception& e) {
    entry_service_log()->warn("QuotaTracker sync failed for {}: {}", entry.id, e.what());
  }
}

// The tracker judges by the current period's use as request_log records it
// (what the gateway counted), not by this process's own counters, which in
// the dashboard and the command-line tool never saw the traffic.
asio::awaitable<Entry> EntryService::auto_resume(Entry entry) {
  // Only quota-paused entries are judged; any other entry comes back unchanged without touching
  // the tracker.
  if (!entry.is_quota_paused()) co_return entry;
  std::string id = entry.id;
  try {
    // Usage is restored from the log before the recheck, so the recheck compares the new limits
    // with what was recorded in the period.
    auto judge = [this, &id] {
      quota_.restore_entry_usage_blocking(id);
      return quota_.recheck_after_limit_change(id);
    };
    const bool resumable = co_await base::run_blocking(judge);
    if (!resumable) co_return entry;
    // The pause fields are cleared in the store before the tracker's counters are reset, and the
    // row is read back so the caller sees the stored status.
    auto resume = [this, &id] {
      bj::object changes{{"status", "active"}, {"quota_paused_at", 0.0}};
      store_.update_blocking(id, changes);
      quota_.reset_usage(id);
      return store_.get_blocking(id);
    };
    std::optional<Entry> fresh = co_await base::run_blocking(resume);
    entry_service_log()->info("Entry '{}' auto-resumed: quota limit increased", id);
    // If the re-read finds no row, or any step throws, the entry as passed in is returned, still
    // paused.
    if (fresh) co_return std::move(*fresh);
  } catch (const std::exception& e) {
    entry_service_log()->warn("Auto-resume check failed for {}: {}", id, e.what());
  }
  co_return entry;
}

asio::awaitable<void> EntryService::reload_and_notify() {
  co_await cache_.reload();  // not caught: the caller learns that its change may not be served yet
  // With no notify hook the reload alone completes the step; a failed notice is logged only at
  // debug level.
  if (!hooks_.notify_gateway) co_return;
  try {
    co_await hooks_.notify_gateway();
  } catch (const std::exception& e) {
    entry_service_log()->debug("notify_main_entry_cache_reload skipped: {}", e.what());
  }
}

// Runs only for system entries that have non-empty metadata and only when a hook is configured. A
// non-empty answer is attached to the caller's result as "sync_result"; on failure the result goes
// back without it.
asio::awaitable<void> EntryService::reverse_sync(const Entry& entry, const std::string& id, bj::object& result) {
  if (!hooks_.sync || entry.type != "system" || entry.metadata.empty()) co_return;
  try {
    auto run = [this, &entry] { return hooks_.sync->sync_blocking(entry); };
    bj::object sync = co_await base::run_blocking(run);
    if (!sync.empty()) result["sync_result"] = std::move(sync);
  } catch (const std::exception& e) {
    entry_service_log()->warn("System entry sync failed for {}: {}", id, e.what());
  }
}

// Protocol, pinned model and metadata are all validated before the insert, so a refused create
// stores nothing.
asio::awaitable<bj::object> EntryService::create_entry(Entry entry) {
  check_protocol(entry.protocol);
  if (entry.routing_policy == "specific_model") check_specific_model(entry.routing_provider, entry.routing_model);
  // Wraps the metadata under its field name so the same check used for updates applies.
  bj::object metadata{{"metadata", entry.metadata}};
  co_await check_metadata(metadata);
  // The id is checked by callers first; one taken in between (another
  // create, another process) is the same refusal, not a database error.
  auto create = [this, &entry]() -> std::optional<Entry> {
    try {
      return store_.create_blocking(entry);
    } catch (const SQLite::Exception& e) {
      // Only a primary-key clash becomes the empty result; every other SQLite error propagates
      // unchanged.
      if (e.getExtendedErrorCode() == SQLITE_CONSTRAINT_PRIMARYKEY) return std::nullopt;
      throw;
    }
  };
  std::optional<Entry> made = co_await base::run_blocking(create);
  if (!made) throw ServiceError("Entry '" + entry.id + "' already exists", 409);
  Entry stored = std::move(*made);
  // Limits are synced and the cache reloaded before the gateway hears of the entry, and the
  // reverse sync runs last on the stored row.
  sync_quota(stored);
  bj::object result = stored.to_dict();
  co_await reload_and_notify();
  co_await reverse_sync(stored, stored.id, result);
  co_return result;
}

asio::awaitable<bj::object> EntryService::update_entry(std::string id, bj::object fields, Caller caller) {
  Entry current = co_await read_entry(id);

  // A non-owner of an exclusive entry may change only the allowed status and quota fields. Every
  // other named field goes into a sorted set, so the refusal lists each one once in alphabetical
  // order, e.g. "description, name", and nothing is written.
  if (current.exclusive != 0 && !is_owner(current, caller)) {
    std::set<std::string> refused;
    for (const auto& member : fields) {
      const std::string_view name = member.key();
      bool allowed =
          std::any_of(std::begin(EXCLUSIVE_DASHBOARD_ALLOWED_FIELDS), std::end(EXCLUSIVE_DASHBOARD_ALLOWED_FIELDS),
                      [&](const char* f) { return name == f; });
      if (!allowed) refused.insert(std::string(name));
    }
    if (!refused.empty()) {
      std::string list;
      for (const auto& f : refused) list += (list.empty() ? "" : ", ") + f;
      throw ServiceError("专属令牌不可修改字段: " + list, 403);
    }
  }

  if (fields.contains("protocol")) check_protocol(base::json::get_string(fields, "protocol"));
  if (fields.contains("routing_policy")) {
    std::string policy = base::json::get_string(fields, "routing_policy");
    if (policy == "specific_model") {
      // Provider and model are read from the request only, so both must come with the policy even
      // when the entry already has them.
      check_specific_model(base::json::get_string(fields, "routing_provider"),
                           base::json::get_string(fields, "routing_model"));
    } else {
      // Leaving the pin clears the stored target, unless the caller supplies values explicitly.
      if (!fields.contains("routing_provider")) fields["routing_provider"] = "";
      if (!fields.contains("routing_model")) fields["routing_model"] = "";
    }
  } else if (current.routing_policy == "specific_model" &&
             (fields.contains("routing_provider") || fields.contains("routing_model"))) {
    // The pin stays: the pair it ends with must still name a configured model.
    std::string provider = fields.contains("routing_provider") ? base::json::get_string(fields, "routing_provider")
                                                               : current.routing_provider;
    std::string model =
        fields.contains("routing_model") ? base::json::get_string(fields, "routing_model") : current.routing_model;
    check_specific_model(provider, model);
  }
  co_await check_metadata(fields);

  // fields is written as given, including any blanks added above; a row gone since read_entry
  // yields the 404.
  auto update = [this, &id, &fields] { return store_.update_blocking(id, fields); };
  std::optional<Entry> updated = co_await base::run_blocking(update);
  if (!updated) throw ServiceError("Entry not found", 404);

  // Limits are synced before auto_resume, so its recheck sees the updated limits.
  sync_quota(*updated);
  Entry entry = co_await auto_resume(std::move(*updated));
  bj::object result = entry.to_dict();
  co_await reload_and_notify();
  co_await reverse_sync(entry, id, result);
  co_return result;
}

asio::awaitable<bj::object> EntryService::delete_entry(std::string id, Caller caller) {
  Entry entry = co_await read_entry(id);
  // The system check comes before the exclusive check, so even the owner of an exclusive system
  // entry gets the system refusal.
  if (entry.type == "system") throw ServiceError("系统令牌 '" + entry.name + "' 不可删除", 403);
  check_exclusive_action(entry, caller, "删除");
  auto remove = [this, &id] { return store_.delete_entry_blocking(id); };
  const bool removed = co_await base::run_blocking(remove);
  if (!removed) throw ServiceError("Entry not found", 404);
  // The row is already gone, so a tracker cleanup failure is logged rather than thrown.
  try {
    quota_.remove_entry(id);
  } catch (const std::exception& e) {
    entry_service_log()->warn("QuotaTracker cleanup failed for {}: {}", id, e.what());
  }
  co_await reload_and_notify();
  co_return bj::object{{"status", "ok"}, {"message", "Entry '" + id + "' deleted"}};
}

asio::awaitable<bj::object> EntryService::regenerate_key(std::string id, Caller caller) {
  Entry entry = co_await read_entry(id);
  check_exclusive_action(entry, caller, "重新生成 Key");
  auto regenerate = [this, &id] { return store_.regenerate_key_blocking(id); };
  const std::optional<std::string> regenerated = co_await base::run_blocking(regenerate);
  if (!regenerated) throw ServiceError("Entry not found", 404);
  // The cache is reloaded before the row is re-read, and the returned key comes from the stored
  // row.
  co_await reload_and_notify();
  Entry fresh = co_await read_entry(id);
  bj::object result{{"status", "ok"}, {"api_key", fresh.api_key}};
  co_await reverse_sync(fresh, id, result);
  co_return result;
}

asio::awaitable<bj::object> EntryService::resume_entry(std::string id) {
  // Only existence is checked; an active entry is reset and answered just like a paused one.
  co_await read_entry(id);
  try {
    // Counters are reset before the pause fields are cleared; a failed reset is logged and the
    // resume goes ahead.
    quota_.reset_usage(id);
  } catch (const std::exception& e) {
    entry_service_log()->warn("QuotaTracker reset failed for {}: {}", id, e.what());
  }
  auto resume = [this, &id] {
    bj::object changes{{"status", "active"}, {"quota_paused_at", 0.0}};
    return store_.update_blocking(id, changes);
  };
  const std::optional<Entry> resumed = co_await base::run_blocking(resume);
  if (!resumed) throw ServiceError("Entry not found", 404);
  co_await reload_and_notify();
  entry_service_log()->info("Entry '{}' manually resumed", id);
  co_return bj::object{{"status", "ok"}, {"reset", true}};
}

// Limits are synced first so the tracker knows the entry, then its usage is rebuilt from
// request_log, then read.
QuotaUsage EntryService::current_usage_blocking(const Entry& entry) {
  quota_.sync_entry_limits(entry.id, entry.quota_type, entry.quota_period, entry.quota_token_limit,
                           entry.quota_call_limit);
  quota_.restore_entry_usage_blocking(entry.id);
  return quota_.get_usage(entry.id);
}

asio::awaitable<bj::object> EntryService::get_entry_quota_status(std::string id) {
  Entry entry = co_await read_entry(id);
  const bool paused = entry.is_quota_paused();
  bool in_period = false;
  std::string reason;
  if (paused) {
    auto judge = [this, &entry] {
      const base::Clock& clock = store_.clock();
      // True when the current period began no later than the period holding the pause time, that
      // is, when the pause falls in the current period.
      bool current =
          period_start(entry.quota_period, clock) <= period_start(entry.quota_period, entry.quota_paused_at, clock);
      return std::pair{current, current_usage_blocking(entry)};
    };
    auto [current, usage] = co_await base::run_blocking(judge);
    in_period = current;
    // An unknown period gets no word, so for example an "hourly" entry's reason starts directly
    // with the limit text.
    std::string word = entry.quota_period == "daily"     ? "日"
                       : entry.quota_period == "weekly"  ? "周"
                       : entry.quota_period == "monthly" ? "月"
                                                         : "";
    // The token reason wins for "tokens" and "both" when the token limit is positive. A "both"
    // entry without one falls through and gets no reason, since the calls branch needs the "calls"
    // type. Example: 1234 tokens used against 1000 ends in "1,234/1,000".
    if ((entry.quota_type == "tokens" || entry.quota_type == "both") && entry.quota_token_limit > 0) {
      reason = word + " Token 限额已用尽 " + group_thousands(usage.tokens_used) + "/" +
               group_thousands(entry.quota_token_limit);
    } else if (entry.quota_type == "calls" && entry.quota_call_limit > 0) {
      reason = word + "调用次数限额已用尽 " + group_thousands(usage.calls_used) + "/" +
               group_thousands(entry.quota_call_limit);
    }
  }
  co_return bj::object{{"quota_paused", paused},
                       {"in_quota_period", in_period},
                       {"reason", reason},
                       {"quota_type", entry.quota_type},
                       {"quota_period", entry.quota_period}};
}

}  // namespace lumaro::stats
