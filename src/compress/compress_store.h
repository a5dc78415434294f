// CompressStore: the persisted side of prompt compression in the statistics
// file: the one settings row, the profiles and hourly counts of compressed
// and skipped requests. Borrows the process's statistics connection; any
// thread (the connection serialises statements). Every operation blocks on
// SQLite: call it from a worker, never from an event loop.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "stats/connection.h"
#include "stats/schema.h"

namespace lumaro::compress {

// The ten feature switches, in column order.
inline constexpr std::array<std::string_view, 10> FEATURE_COLUMNS = {
    "feat_text_compress", "feat_image_compress",   "feat_code_aware", "feat_tool_output",
    "feat_stable_prefix", "feat_dynamic_content",  "feat_reread",     "feat_cache_optimizer",
    "feat_local_memory",  "feat_length_prediction"};

struct CompressSettings {
  bool enabled = false;
  bool compress_system_messages = false;
  std::int64_t protect_recent = 4;
  std::int64_t min_tokens_to_compress = 500;
  bool inflation_guard = true;
  // By FEATURE_COLUMNS index; all on but local memory.
  std::array<bool, 10> features = {true, true, true, true, true, true, true, true, false, true};

  bool feature(std::string_view column) const;
  // enabled, compress_system_messages, protect_recent,
  // min_tokens_to_compress, inflation_guard, then the feat_ switches.
  boost::json::object to_json() const;
  bool operator==(const CompressSettings&) const = default;
};

struct CompressProfile {
  std::string id;
  std::string display_name;
  std::string description;
  std::optional<double> target_ratio;
  bool compress_user_messages = false;
  bool compress_tool_messages = true;
  std::optional<std::int64_t> protect_recent_override;
  std::optional<std::int64_t> min_tokens_override;
  bool is_builtin = false;

  boost::json::object to_json() const;
  bool operator==(const CompressProfile&) const = default;
};

// The four profiles written into an empty table: off, conservative,
// standard, aggressive.
const std::vector<CompressProfile>& builtin_profiles();

// A patch or new profile that holds a value of the wrong type or range for
// a known field, or misses a required one; nothing was written. Members that
// name no field (`id` of an existing profile and `is_builtin` among them)
// are ignored, not refused.
struct PatchRefused {
  std::string field;
  std::string reason;
  std::string message() const { return field + ": " + reason; }
};

template <class T>
using Patched = std::variant<T, PatchRefused>;

// Checks without writing (the dashboard's routes answer 400 with it).
std::optional<PatchRefused> check_settings_patch(const boost::json::object& patch);
// `creating`: id and display_name are required and id may be given.
std::optional<PatchRefused> check_profile_patch(const boost::json::object& patch, bool creating);

// The counts of a row of compress_stats, or what some calls add to one.
struct CompressCounts {
  std::int64_t requests_compressed = 0;
  std::int64_t requests_skipped = 0;
  std::int64_t tokens_before = 0;  // of the compressed ones
  std::int64_t tokens_after = 0;
};

// The counts of today's rows.
struct CompressSummary : CompressCounts {
  std::int64_t tokens_saved = 0;
  std::string compression_ratio = "0.0%";
  boost::json::object to_json() const;
};

// What another process's edit changes: counts and latest updated_at of both
// the settings and the profiles tables.
struct CompressChangeMarker {
  stats::ChangeMarker settings;
  stats::ChangeMarker profiles;
  bool operator==(const CompressChangeMarker&) const = default;
};

// "%Y-%m-%dT%H" of a UTC time.
std::string utc_hour_key(double epoch_seconds);

class CompressStore {
 public:
  explicit CompressStore(std::shared_ptr<stats::Connection> db, const base::Clock& clock = base::system_clock());

  // Creates and migrates the tables; seeds the settings row (compression on
  // only when `gpu_found`) and the built-in profiles into empty tables.
  void init_blocking(bool gpu_found);

  // The defaults (with `enabled` from the start-up probe) when the row is gone.
  CompressSettings get_settings_blocking();
  // Applies a checked patch in its own order and answers the settings as
  // stored; an empty patch writes nothing.
  Patched<CompressSettings> update_settings_blocking(const boost::json::object& patch);

  std::vector<CompressProfile> list_profiles_blocking();  // by id, byte order
  std::optional<CompressProfile> get_profile_blocking(std::string_view id);
  // A taken id throws the database's primary-key error.
  Patched<CompressProfile> create_profile_blocking(const boost::json::object& fields);
  // std::nullopt inside when the profile does not exist.
  Patched<std::optional<CompressProfile>> update_profile_blocking(std::string_view id,
                                                                  const boost::json::object& patch);
  // False for a missing or built-in profile; categories are not consulted.
  bool delete_profile_blocking(std::string_view id);
  // Categories naming the profile; 0 on any error.
  std::int64_t get_profile_ref_count_blocking(std::string_view id);

  // Adds to the hour's row of the entry and profile.
  void record_stats_blocking(std::string_view hour_key, std::string_view entry_id, std::string_view profile_id,
                             const CompressCounts& counts);
  CompressSummary get_summary_blocking();
  // One item per UTC hour with rows, from `hours` hours ago to now.
  boost::json::array get_hourly_stats_blocking(int hours = 24);

  CompressChangeMarker change_marker_blocking();

 private:
  CompressSettings defaults() const;

  std::shared_ptr<stats::Connection> db_;
  const base::Clock& clock_;
  bool gpu_found_ = false;
};

}  // namespace lumaro::compress
