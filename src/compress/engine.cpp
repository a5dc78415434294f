#include "compress/engine.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <latch>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "base/blocking.h"
#include "base/json.h"
#include "base/json_digest.h"
#include "base/log.h"
#include "stats/category_store.h"
#include "token_counter/counter.h"

namespace lumaro::compress {
namespace bj = boost::json;

namespace {

base::Logger engine_log() { return base::logger("lumaro.compress.engine"); }

std::optional<std::string> category_cache_lookup(std::string_view category_id) {
  auto category = stats::get_category_cache().get_category(category_id);
  if (!category) return std::nullopt;
  return category->compress_profile;
}

std::string entry_id_of(const stats::Entry& entry) { return entry.id.empty() ? "unknown" : entry.id; }

}  // namespace

struct CompressEngine::Outcome {
  CompressResult result;
  std::string entry_id;
  std::string profile_id;  // as recorded
  bool compressed = false;
};

bool message_by_message(const CompressProfile& profile) { return !profile.target_ratio; }

std::string result_cache_key(const bj::array& messages, std::string_view profile_id) {
  return base::json::tagged_sha256_hex(messages).substr(0, 16) + ":" + std::string(profile_id);
}

// Counts wait here up to STATS_WRITE_DELAY, so that a busy gateway wakes a
// worker and writes the database once per batch rather than per request.
struct CompressEngine::StatsQueue {
  explicit StatsQueue(std::shared_ptr<CompressStore> s) : store(std::move(s)) {}

  // Writes what is queued, on the calling thread.
  void write() {
    std::map<std::tuple<std::string, std::string, std::string>, CompressCounts> taken;
    std::size_t calls = 0;
    std::shared_ptr<CompressStore> to;
    {
      std::lock_guard lock(mutex);
      taken.swap(rows);
      calls = std::exchange(queued_calls, 0);
      writer_armed = false;
      to = store;
    }
    for (const auto& [key, counts] : taken) {
      const auto& [hour, entry_id, profile_id] = key;
      try {
        if (to) to->record_stats_blocking(hour, entry_id, profile_id, counts);
      } catch (const std::exception& e) {
        engine_log()->debug("compress stats write failed: {}", e.what());
      }
    }
    std::lock_guard lock(mutex);
    pending -= calls;
    if (pending == 0) written.notify_all();
  }

  std::mutex mutex;
  // Let go when the engine shuts down: a writer still on its way must not
  // keep the store (and its database) open past the engine.
  std::shared_ptr<CompressStore> store;
  std::condition_variable written;
  std::size_t pending = 0;  // calls queued or being written
  std::size_t queued_calls = 0;
  std::map<std::tuple<std::string, std::string, std::string>, CompressCounts> rows;  // summed per row
  bool writer_armed = false;
};

CompressEngine::CompressEngine(std::shared_ptr<CompressStore> store, const CompressRuntime& runtime,
                               const base::Clock& clock, CategoryProfileLookup lookup)
    : store_(std::move(store)),
      runtime_(runtime),
      clock_(clock),
      lookup_(lookup ? std::move(lookup) : category_cache_lookup),
      stats_(std::make_shared<StatsQueue>(store_)) {
  // Names the pool's threads "compress-1" and "compress-2": each task holds
  // its thread until both have started, so the two land on different ones.
  // The latch is shared: a task may still be inside it when the wait here ends.
  auto started = std::make_shared<std::latch>(POOL_THREADS);
  for (int i = 1; i <= POOL_THREADS; ++i)
    boost::asio::post(pool_, [started, i] {
      pthread_setname_np(pthread_self(), ("compress-" + std::to_string(i)).c_str());
      started->arrive_and_wait();
    });
  started->wait();
}

CompressEngine::~CompressEngine() { shutdown_blocking(); }

void CompressEngine::shutdown_blocking() {
  stopped_ = true;
  pool_.join();
  wait_for_stats_blocking();
  std::lock_guard lock(stats_->mutex);
  stats_->store.reset();
}

void CompressEngine::invalidate_cache() {
  {
    std::lock_guard lock(snapshot_mutex_);
    settings_.reset();
    profiles_.reset();
  }
  {
    std::lock_guard lock(results_mutex_);
    results_.clear();
  }
  engine_log()->debug("compress cache invalidated (settings + profiles + results)");
}

void CompressEngine::check_for_changes() {
  double now = clock_.monotonic();
  {
    std::lock_guard lock(snapshot_mutex_);
    if (now - last_check_ < CHANGE_CHECK_INTERVAL) return;
    last_check_ = now;
  }
  auto marker = store_->change_marker_blocking();
  bool changed = false;
  {
    std::lock_guard lock(snapshot_mutex_);
    changed = seen_ && *seen_ != marker;
    seen_ = marker;
  }
  if (changed) {
    engine_log()->info("Compression settings or profiles changed elsewhere, reloading");
    invalidate_cache();
  }
}

std::shared_ptr<const CompressSettings> CompressEngine::get_settings_blocking() {
  check_for_changes();
  {
    std::lock_guard lock(snapshot_mutex_);
    if (settings_) return settings_;
  }
  auto loaded = std::make_shared<const CompressSettings>(store_->get_settings_blocking());
  std::lock_guard lock(snapshot_mutex_);
  settings_ = loaded;
  return loaded;
}

std::shared_ptr<const CompressEngine::Profiles> CompressEngine::get_profiles() {
  {
    std::lock_guard lock(snapshot_mutex_);
    if (profiles_) return profiles_;
  }
  auto loaded = std::make_shared<Profiles>();
  for (auto& p : store_->list_profiles_blocking()) {
    std::string id = p.id;
    loaded->emplace(std::move(id), std::move(p));
  }
  std::lock_guard lock(snapshot_mutex_);
  profiles_ = loaded;
  return loaded;
}

CompressDecision CompressEngine::decide_blocking(const stats::Entry& entry, std::string_view label,
                                                 const bj::array& messages, std::string_view model) {
  auto refuse = [](std::string_view reason) {
    return CompressDecision{false, "", std::nullopt, std::string(reason), std::nullopt};
  };
  auto settings = get_settings_blocking();
  if (auto reason = early_refusal(*settings, entry, label)) return refuse(reason);
  const std::int64_t tokens = token_counter::get_counter().count_for_compress_threshold(messages, model);
  if (tokens < settings->min_tokens_to_compress) return refuse("too_short");

  std::string profile_id = "standard";
  std::optional<std::string_view> category_id;
  if (label.starts_with("cat_")) category_id = label.substr(4);
  else if (label.starts_with("cache_cat_")) category_id = label.substr(10);
  if (category_id) {
    try {
      if (auto chosen = lookup_(*category_id); chosen && !chosen->empty()) profile_id = *chosen;
    } catch (const std::exception& e) {
      engine_log()->debug("category lookup for {} failed: {}", *category_id, e.what());
    }
  }
  if (profile_id == "off") return refuse("profile_off");

  auto profiles = get_profiles();
  auto it = profiles->find(profile_id);
  if (it == profiles->end()) {
    profile_id = "standard";
    it = profiles->find(profile_id);
    if (it == profiles->end()) return refuse("no_profile");
  }
  return CompressDecision{true, profile_id, it->second, "", tokens};
}

CompressResult CompressEngine::execute(const bj::array& messages, std::string_view model,
                                       const CompressSettings& settings, const CompressProfile& profile,
                                       std::optional<std::int64_t> tokens) {
  auto caps = runtime_.capabilities();
  if (!caps->text_compression) return CompressResult::skip(messages, "compression_unavailable");
  AdapterCall call;
  call.compress_system_messages = settings.compress_system_messages;
  call.compress_user_messages = profile.compress_user_messages;
  call.protect_recent =
      profile.protect_recent_override.value_or(0) != 0 ? *profile.protect_recent_override : settings.protect_recent;
  call.min_tokens =
      profile.min_tokens_override.value_or(0) != 0 ? *profile.min_tokens_override : settings.min_tokens_to_compress;
  call.target_ratio = profile.target_ratio;
  call.per_message = message_by_message(profile);
  if (call.per_message) {
    // decide() refuses lists below the global minimum, which holds back every
    // message of them too; a lower minimum here would rewrite a message only
    // once later turns made the list long enough.
    call.min_tokens = std::max(call.min_tokens, settings.min_tokens_to_compress);
  }
  call.image = caps->image_compression && has_image_content(messages);
  call.tokens_before = tokens;
  return runtime_.headroom().compress(messages, model, call);
}

std::optional<CompressResult> CompressEngine::cache_get(const std::string& key) {
  std::lock_guard lock(results_mutex_);
  auto it = results_.find(key);
  if (it == results_.end()) return std::nullopt;
  if (clock_.now() - it->second.inserted_at > RESULT_TTL) {
    results_.erase(it);
    return std::nullopt;
  }
  return *it->second.result;  // a copy: the caller may change it
}

void CompressEngine::cache_put(const std::string& key, const CompressResult& result) {
  assert(base::json::detached(result.messages.storage()) && "a cached result must not point into a request's body");
  std::lock_guard lock(results_mutex_);
  if (results_.size() >= RESULT_CACHE_MAX) {
    auto oldest = std::min_element(results_.begin(), results_.end(), [](const auto& a, const auto& b) {
      return a.second.inserted_at < b.second.inserted_at;
    });
    results_.erase(oldest);
  }
  results_[key] = CachedResult{clock_.now(), std::make_shared<const CompressResult>(result)};
}

CompressEngine::Outcome CompressEngine::run(const stats::Entry& entry, std::string_view label,
                                            const bj::array& messages, std::string_view model, double handed_at) {
  Outcome o;
  o.entry_id = entry_id_of(entry);
  auto decision = decide_blocking(entry, label, messages, model);
  if (!decision.should_compress) {
    engine_log()->info("Compress skipped via [{}] (reason={})", o.entry_id, decision.skip_reason);
    o.result = CompressResult::skip({}, decision.skip_reason);
    return o;
  }
  o.profile_id = decision.profile_id;
  std::string key = result_cache_key(messages, decision.profile_id);
  if (auto hit = cache_get(key)) {
    hit->profile_id = decision.profile_id;
    engine_log()->debug("Compress cache hit: {}", key);
    o.result = std::move(*hit);
    o.compressed = true;
    return o;
  }

  auto settings = get_settings_blocking();
  // Detached: the result may be cached, and `messages` may live in the
  // arena of a request that ends before the cached result is served again.
  CompressResult result = detach(execute(messages, model, *settings, *decision.profile, decision.tokens));
  result.latency_ms = (clock_.monotonic() - handed_at) * 1000.0;
  result.profile_id = decision.profile_id;

  auto skip = [&](std::string_view reason) {
    CompressResult s = CompressResult::skip({}, reason);
    s.latency_ms = result.latency_ms;
    s.profile_id = decision.profile_id;
    return s;
  };
  if (settings->inflation_guard && result.tokens_after > result.tokens_before && result.tokens_before > 0) {
    engine_log()->warn("Compression inflated tokens ({} → {}), reverting to originals", result.tokens_before,
                       result.tokens_after);
    o.result = skip("inflation_guard");
    return o;
  }
  if (result.skipped) {
    engine_log()->info("Compress skipped via [{}] (reason={})", o.entry_id, result.skip_reason);
    o.result = std::move(result);
    return o;
  }
  if (result.tokens_before == 0) {
    engine_log()->warn("Compress returned tokens_before=0 via [{}] — treating as skip", o.entry_id);
    o.result = skip("zero_tokens_before");
    return o;
  }
  // Only what goes out rewritten counts as compressed. Message by message a
  // rewrite is sent even when it saves no whole token: holding it back on
  // one turn and sending it on a later one would change the message between
  // the two and cost the provider's cached prefix from there on.
  const bool rewritten =
      result.tokens_saved > 0 || (message_by_message(*decision.profile) && !result.transforms_applied.empty());
  if (!rewritten) {
    engine_log()->info("Compress skipped via [{}] (reason=no_saving)", o.entry_id);
    o.result = skip("no_saving");
    return o;
  }
  cache_put(key, result);
  o.compressed = true;
  o.result = std::move(result);
  return o;
}

void CompressEngine::record_later(const Outcome& o) {
  // The count is written after the caller has its result, on the shared
  // workers: a busy database delays neither the request nor the next
  // compression.
  std::string hour = utc_hour_key(clock_.now());
  bool arm_writer = false;
  {
    std::lock_guard lock(stats_->mutex);
    ++stats_->pending;
    ++stats_->queued_calls;
    CompressCounts& row = stats_->rows[{std::move(hour), o.entry_id, o.profile_id}];
    if (o.compressed) {
      ++row.requests_compressed;
      row.tokens_before += o.result.tokens_before;
      row.tokens_after += o.result.tokens_after;
    } else {
      ++row.requests_skipped;
    }
    arm_writer = !std::exchange(stats_->writer_armed, true);
  }
  if (!arm_writer) return;
  try {
    base::detail::check_pool_open();
  } catch (const std::logic_error&) {
    stats_->write();  // the process is ending: write it here rather than lose it
    return;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(base::worker_pool(), STATS_WRITE_DELAY);
  timer->async_wait([stats = stats_, timer](boost::system::error_code) { stats->write(); });
}

void CompressEngine::wait_for_stats_blocking() {
  stats_->write();
  std::unique_lock lock(stats_->mutex);
  stats_->written.wait(lock, [this] { return stats_->pending == 0; });
}

const char* CompressEngine::early_refusal(const CompressSettings& settings, const stats::Entry& entry,
                                          std::string_view label) {
  if (!settings.enabled) return "global_off";
  if (label.starts_with("classifier") || label == "classification") return "classifier_request";
  if (entry.compress_enabled == 0) return "entry_disabled";
  if (entry.compress_enabled == -1 && entry.protocol != "anthropic") return "entry_default_off";
  return nullptr;
}

const char* CompressEngine::refusal_from_fresh_settings(const stats::Entry& entry, std::string_view label) {
  std::lock_guard lock(snapshot_mutex_);
  if (!settings_ || clock_.monotonic() - last_check_ >= CHANGE_CHECK_INTERVAL) return nullptr;
  return early_refusal(*settings_, entry, label);
}

boost::asio::awaitable<CompressResult> CompressEngine::compress(const stats::Entry& entry, std::string_view label,
                                                                const bj::array& messages, std::string_view model) {
  if (stopped_) throw std::logic_error("CompressEngine is shut down");
  // Most requests are refused on the switches alone. While the settings are
  // no older than the change check allows, that is decided here, without the
  // hop to the pool; a stale snapshot takes the pool's road, which checks.
  if (const char* reason = refusal_from_fresh_settings(entry, label)) {
    Outcome outcome;
    outcome.entry_id = entry_id_of(entry);
    engine_log()->info("Compress skipped via [{}] (reason={})", outcome.entry_id, reason);
    outcome.result = CompressResult::skip({}, reason);
    record_later(outcome);
    co_return std::move(outcome.result);
  }
  double handed_at = clock_.monotonic();
  Outcome outcome = co_await base::run_blocking_on(pool_, [&, handed_at] {
    Outcome o = run(entry, label, messages, model, handed_at);
    if (o.result.skipped) o.result.messages = {};  // freed here, not on the caller's loop
    return o;
  });
  record_later(outcome);
  co_return std::move(outcome.result);
}

bj::object CompressEngine::get_summary_blocking() {
  auto settings = get_settings_blocking();
  bj::object o = store_->get_summary_blocking().to_json();
  o["enabled"] = settings->enabled;
  o["headroom_installed"] = runtime_.headroom().is_available();
  o["headroom_version"] = runtime_.headroom().get_version();
  bj::array profiles;
  for (const auto& p : store_->list_profiles_blocking()) profiles.push_back(p.to_json());
  o["profiles"] = std::move(profiles);
  o["settings"] = settings->to_json();
  o["capabilities"] = runtime_.capabilities()->to_dict();
  return o;
}

}  // namespace lumaro::compress
