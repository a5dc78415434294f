#include "compress/compress_store.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "base/log.h"
#include "base/text.h"

namespace lumaro::compress {
namespace bj = boost::json;

namespace {

base::Logger compress_store_log() { return base::logger("lumaro.compress.store"); }

constexpr const char* CREATE_SETTINGS = R"(CREATE TABLE IF NOT EXISTS compress_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  enabled INTEGER NOT NULL DEFAULT 1,
  compress_system_messages INTEGER NOT NULL DEFAULT 0,
  protect_recent INTEGER NOT NULL DEFAULT 4,
  min_tokens_to_compress INTEGER NOT NULL DEFAULT 500,
  inflation_guard INTEGER NOT NULL DEFAULT 1,
  feat_text_compress INTEGER NOT NULL DEFAULT 1,
  feat_image_compress INTEGER NOT NULL DEFAULT 1,
  feat_code_aware INTEGER NOT NULL DEFAULT 1,
  feat_tool_output INTEGER NOT NULL DEFAULT 1,
  feat_stable_prefix INTEGER NOT NULL DEFAULT 1,
  feat_dynamic_content INTEGER NOT NULL DEFAULT 1,
  feat_reread INTEGER NOT NULL DEFAULT 1,
  feat_cache_optimizer INTEGER NOT NULL DEFAULT 1,
  feat_local_memory INTEGER NOT NULL DEFAULT 0,
  feat_length_prediction INTEGER NOT NULL DEFAULT 1,
  updated_at REAL NOT NULL))";

constexpr const char* CREATE_PROFILES = R"(CREATE TABLE IF NOT EXISTS compress_profiles (
  id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  target_ratio REAL,
  compress_user_messages INTEGER NOT NULL DEFAULT 0,
  compress_tool_messages INTEGER NOT NULL DEFAULT 1,
  protect_recent_override INTEGER,
  min_tokens_override INTEGER,
  is_builtin INTEGER NOT NULL DEFAULT 0,
  updated_at REAL NOT NULL))";

constexpr const char* CREATE_STATS = R"(CREATE TABLE IF NOT EXISTS compress_stats (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  hour_key TEXT NOT NULL,
  entry_id TEXT NOT NULL DEFAULT '',
  profile_id TEXT NOT NULL DEFAULT '',
  requests_compressed INTEGER NOT NULL DEFAULT 0,
  requests_skipped INTEGER NOT NULL DEFAULT 0,
  tokens_before INTEGER NOT NULL DEFAULT 0,
  tokens_after INTEGER NOT NULL DEFAULT 0,
  UNIQUE(hour_key, entry_id, profile_id)))";

enum class Kind { boolean, count, text, ratio };

struct Field {
  std::string_view name;
  Kind kind;
  bool nullable = false;
};

// The only names that reach SQL text.
constexpr Field SETTINGS_FIELDS[] = {
    {"enabled", Kind::boolean},
    {"compress_system_messages", Kind::boolean},
    {"protect_recent", Kind::count},
    {"min_tokens_to_compress", Kind::count},
    {"inflation_guard", Kind::boolean},
    {"feat_text_compress", Kind::boolean},
    {"feat_image_compress", Kind::boolean},
    {"feat_code_aware", Kind::boolean},
    {"feat_tool_output", Kind::boolean},
    {"feat_stable_prefix", Kind::boolean},
    {"feat_dynamic_content", Kind::boolean},
    {"feat_reread", Kind::boolean},
    {"feat_cache_optimizer", Kind::boolean},
    {"feat_local_memory", Kind::boolean},
    {"feat_length_prediction", Kind::boolean},
};

constexpr Field PROFILE_FIELDS[] = {
    {"display_name", Kind::text},
    {"description", Kind::text},
    {"target_ratio", Kind::ratio, true},
    {"compress_user_messages", Kind::boolean},
    {"compress_tool_messages", Kind::boolean},
    {"protect_recent_override", Kind::count, true},
    {"min_tokens_override", Kind::count, true},
};

template <std::size_t N>
const Field* find_field(const Field (&fields)[N], std::string_view name) {
  for (const auto& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

// A value bound to SQL: NULL, integer, real or text.
using Bound = std::variant<std::monostate, std::int64_t, double, std::string>;

// The value to store, or the reason it does not fit. Booleans take true,
// false, 0 or 1; counts a whole number >= 0; ratios a number in [0, 1].
std::variant<Bound, std::string> convert(const Field& f, const bj::value& v) {
  if (v.is_null()) {
    if (f.nullable) return Bound{};
    return std::string("must not be null");
  }
  switch (f.kind) {
    case Kind::boolean:
      if (v.is_bool()) return Bound{std::int64_t{v.get_bool() ? 1 : 0}};
      if (v.is_int64() && (v.get_int64() == 0 || v.get_int64() == 1)) return Bound{v.get_int64()};
      if (v.is_uint64() && v.get_uint64() <= 1) return Bound{static_cast<std::int64_t>(v.get_uint64())};
      return std::string("must be a boolean");
    case Kind::count:
      if (v.is_int64() && v.get_int64() >= 0) return Bound{v.get_int64()};
      if (v.is_uint64() && v.get_uint64() <= 1'000'000'000ULL) return Bound{static_cast<std::int64_t>(v.get_uint64())};
      return std::string("must be a whole number >= 0");
    case Kind::ratio: {
      if (!v.is_number()) return std::string("must be a number between 0 and 1, or null");
      double r = v.to_number<double>();
      if (!(r >= 0.0 && r <= 1.0)) return std::string("must be a number between 0 and 1, or null");
      return Bound{r};
    }
    case Kind::text:
      if (v.is_string()) return Bound{std::string(v.get_string())};
      return std::string("must be text");
  }
  return std::string("unsupported");
}

void bind(SQLite::Statement& st, int index, const Bound& b) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) st.bind(index);
        else st.bind(index, x);
      },
      b);
}

// The members of a patch that name a field; the rest (unknown names, `id`,
// `is_builtin`) are ignored, as a client sending back a whole record expects.
template <std::size_t N>
bj::object known_fields(const bj::object& patch, const Field (&fields)[N]) {
  bj::object known;
  for (const auto& kv : patch) {
    if (find_field(fields, kv.key())) known[kv.key()] = kv.value();
    else compress_store_log()->debug("Compression patch: ignoring field {}", std::string_view(kv.key()));
  }
  return known;
}

template <std::size_t N>
std::optional<PatchRefused> check_fields(const bj::object& patch, const Field (&fields)[N]) {
  for (const auto& kv : patch) {
    const Field* f = find_field(fields, kv.key());
    if (!f) continue;  // ignored
    auto converted = convert(*f, kv.value());
    if (auto* why = std::get_if<std::string>(&converted)) return PatchRefused{std::string(kv.key()), *why};
  }
  return std::nullopt;
}

bool valid_profile_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

std::optional<double> opt_real(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getDouble();
}
std::optional<std::int64_t> opt_int(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}

constexpr const char* PROFILE_COLUMNS =
    "id, display_name, description, target_ratio, compress_user_messages, compress_tool_messages, "
    "protect_recent_override, min_tokens_override, is_builtin";

CompressProfile read_profile(SQLite::Statement& q) {
  CompressProfile p;
  p.id = q.getColumn(0).getString();
  p.display_name = q.getColumn(1).getString();
  p.description = q.getColumn(2).isNull() ? "" : q.getColumn(2).getString();
  p.target_ratio = opt_real(q.getColumn(3));
  p.compress_user_messages = q.getColumn(4).getInt64() != 0;
  p.compress_tool_messages = q.getColumn(5).getInt64() != 0;
  p.protect_recent_override = opt_int(q.getColumn(6));
  p.min_tokens_override = opt_int(q.getColumn(7));
  p.is_builtin = q.getColumn(8).getInt64() != 0;
  return p;
}

std::optional<CompressProfile> select_profile(SQLite::Database& db, std::string_view id) {
  SQLite::Statement q(db, std::string("SELECT ") + PROFILE_COLUMNS + " FROM compress_profiles WHERE id = ?");
  q.bind(1, std::string(id));
  if (!q.executeStep()) return std::nullopt;
  return read_profile(q);
}

void insert_profile(SQLite::Database& db, const CompressProfile& p, double now) {
  SQLite::Statement ins(db, R"(INSERT INTO compress_profiles (id, display_name, description, target_ratio,
    compress_user_messages, compress_tool_messages, protect_recent_override, min_tokens_override, is_builtin,
    updated_at) VALUES (?,?,?,?,?,?,?,?,?,?))");
  ins.bind(1, p.id);
  ins.bind(2, p.display_name);
  ins.bind(3, p.description);
  if (p.target_ratio) ins.bind(4, *p.target_ratio);
  else ins.bind(4);
  ins.bind(5, p.compress_user_messages ? 1 : 0);
  ins.bind(6, p.compress_tool_messages ? 1 : 0);
  if (p.protect_recent_override) ins.bind(7, *p.protect_recent_override);
  else ins.bind(7);
  if (p.min_tokens_override) ins.bind(8, *p.min_tokens_override);
  else ins.bind(8);
  ins.bind(9, p.is_builtin ? 1 : 0);
  ins.bind(10, now);
  ins.exec();
}

}  // namespace

bool CompressSettings::feature(std::string_view column) const {
  for (std::size_t i = 0; i < FEATURE_COLUMNS.size(); ++i)
    if (FEATURE_COLUMNS[i] == column) return features[i];
  return false;
}

bj::object CompressSettings::to_json() const {
  bj::object o;
  o["enabled"] = enabled;
  o["compress_system_messages"] = compress_system_messages;
  o["protect_recent"] = protect_recent;
  o["min_tokens_to_compress"] = min_tokens_to_compress;
  o["inflation_guard"] = inflation_guard;
  for (std::size_t i = 0; i < FEATURE_COLUMNS.size(); ++i) o[FEATURE_COLUMNS[i]] = features[i];
  return o;
}

bj::object CompressProfile::to_json() const {
  bj::object o;
  o["id"] = id;
  o["display_name"] = display_name;
  o["description"] = description;
  o["target_ratio"] = target_ratio ? bj::value(*target_ratio) : bj::value(nullptr);
  o["compress_user_messages"] = compress_user_messages;
  o["compress_tool_messages"] = compress_tool_messages;
  o["protect_recent_override"] = protect_recent_override ? bj::value(*protect_recent_override) : bj::value(nullptr);
  o["min_tokens_override"] = min_tokens_override ? bj::value(*min_tokens_override) : bj::value(nullptr);
  o["is_builtin"] = is_builtin;
  return o;
}

bj::object CompressSummary::to_json() const {
  bj::object o;
  o["requests_compressed"] = requests_compressed;
  o["requests_skipped"] = requests_skipped;
  o["tokens_before"] = tokens_before;
  o["tokens_after"] = tokens_after;
  o["tokens_saved"] = tokens_saved;
  o["compression_ratio"] = compression_ratio;
  return o;
}

const std::vector<CompressProfile>& builtin_profiles() {
  static const std::vector<CompressProfile> profiles = {
      {"off", "不压缩", "跳过所有压缩（用于 Hermes Agent 等短对话场景）", std::nullopt, false, false, std::nullopt,
       std::nullopt, true},
      {"conservative", "保守压缩", "保留 70% 内容，仅压缩工具输出（用于精度敏感场景）", 0.7, false, true, 8, 1000,
       true},
      {"standard", "标准压缩", "headroom 自动决定压缩比，压缩工具输出（通用默认）", std::nullopt, false, true,
       std::nullopt, std::nullopt, true},
      {"aggressive", "激进压缩", "保留 30% 内容，连 user 消息也压缩（用于长对话 + 大量工具输出）", 0.3, true, true, 6,
       200, true},
  };
  return profiles;
}

std::optional<PatchRefused> check_settings_patch(const bj::object& patch) {
  return check_fields(patch, SETTINGS_FIELDS);
}

std::optional<PatchRefused> check_profile_patch(const bj::object& patch, bool creating) {
  bj::object rest;
  for (const auto& kv : patch) {
    if (creating && kv.key() == "id") {
      if (!kv.value().is_string() || !valid_profile_id(kv.value().get_string()))
        return PatchRefused{"id", "must be 1 to 64 letters, digits, '_', '-' or '.'"};
      continue;
    }
    rest[kv.key()] = kv.value();
  }
  if (auto refused = check_fields(rest, PROFILE_FIELDS)) return refused;
  if (creating) {
    if (!patch.contains("id")) return PatchRefused{"id", "required"};
    if (!patch.contains("display_name")) return PatchRefused{"display_name", "required"};
  }
  return std::nullopt;
}

std::string utc_hour_key(double epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(std::floor(epoch_seconds));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H", &tm);
  return buf;
}

CompressStore::CompressStore(std::shared_ptr<stats::Connection> db, const base::Clock& clock)
    : db_(std::move(db)), clock_(clock) {}

CompressSettings CompressStore::defaults() const {
  CompressSettings s;
  s.enabled = gpu_found_;
  return s;
}

void CompressStore::init_blocking(bool gpu_found) {
  gpu_found_ = gpu_found;
  db_->run_blocking([&](SQLite::Database& db) {
    SQLite::Transaction tx(db);
    db.exec(CREATE_SETTINGS);
    db.exec(CREATE_PROFILES);
    db.exec(CREATE_STATS);

    std::vector<stats::ColumnDef> feats;
    for (auto col : FEATURE_COLUMNS)
      feats.push_back(
          {col.data(), col == "feat_local_memory" ? "INTEGER NOT NULL DEFAULT 0" : "INTEGER NOT NULL DEFAULT 1"});
    for (const auto& added : stats::add_missing_columns_blocking(db, "compress_settings", feats))
      compress_store_log()->info("Migrated: added {} (default={})", added, added == "feat_local_memory" ? 0 : 1);

    double now = clock_.now();
    SQLite::Statement has_row(db, "SELECT COUNT(*) FROM compress_settings");
    has_row.executeStep();
    if (has_row.getColumn(0).getInt64() == 0) {
      SQLite::Statement ins(db, R"(INSERT INTO compress_settings (id, enabled, compress_system_messages,
        protect_recent, min_tokens_to_compress, inflation_guard, updated_at) VALUES (1, ?, 0, 4, 500, 1, ?))");
      ins.bind(1, gpu_found ? 1 : 0);
      ins.bind(2, now);
      ins.exec();
      compress_store_log()->info("compress_settings seeded (enabled={}, gpu={})", gpu_found ? 1 : 0,
                                 gpu_found ? "yes" : "no");
    }

    SQLite::Statement has_profiles(db, "SELECT COUNT(*) FROM compress_profiles");
    has_profiles.executeStep();
    if (has_profiles.getColumn(0).getInt64() == 0) {
      std::vector<std::string> ids;
      for (const auto& p : builtin_profiles()) {
        insert_profile(db, p, now);
        ids.push_back(p.id);
      }
      compress_store_log()->info("compress_profiles seeded: [{}]", fmt::join(ids, ", "));
    }
    tx.commit();
  });
}

CompressSettings CompressStore::get_settings_blocking() {
  return db_->run_blocking([&](SQLite::Database& db) {
    SQLite::Statement q(db, "SELECT * FROM compress_settings WHERE id = 1");
    if (!q.executeStep()) return defaults();
    stats::RowReader row(q);
    CompressSettings s;
    s.enabled = row.integer_or("enabled", 1) != 0;
    s.compress_system_messages = row.integer_or("compress_system_messages", 0) != 0;
    s.protect_recent = row.integer_or("protect_recent", 4);
    s.min_tokens_to_compress = row.integer_or("min_tokens_to_compress", 500);
    s.inflation_guard = row.integer_or("inflation_guard", 1) != 0;
    for (std::size_t i = 0; i < FEATURE_COLUMNS.size(); ++i)
      s.features[i] = row.integer_or(FEATURE_COLUMNS[i], s.features[i] ? 1 : 0) != 0;
    return s;
  });
}

Patched<CompressSettings> CompressStore::update_settings_blocking(const bj::object& whole_patch) {
  if (auto refused = check_settings_patch(whole_patch)) return *refused;
  const bj::object patch = known_fields(whole_patch, SETTINGS_FIELDS);
  if (!patch.empty()) {
    std::string sql = "UPDATE compress_settings SET ";
    std::vector<Bound> values;
    for (const auto& kv : patch) {
      const Field* f = find_field(SETTINGS_FIELDS, kv.key());
      sql += std::string(f->name) + " = ?, ";
      values.push_back(std::get<Bound>(convert(*f, kv.value())));
    }
    sql += "updated_at = ? WHERE id = 1";
    db_->run_blocking([&](SQLite::Database& db) {
      SQLite::Statement st(db, sql);
      int i = 1;
      for (const auto& v : values) bind(st, i++, v);
      st.bind(i, clock_.now());
      st.exec();
    });
  }
  return get_settings_blocking();
}

std::vector<CompressProfile> CompressStore::list_profiles_blocking() {
  return db_->run_blocking([&](SQLite::Database& db) {
    std::vector<CompressProfile> out;
    SQLite::Statement q(db, std::string("SELECT ") + PROFILE_COLUMNS + " FROM compress_profiles ORDER BY id");
    while (q.executeStep()) out.push_back(read_profile(q));
    return out;
  });
}

std::optional<CompressProfile> CompressStore::get_profile_blocking(std::string_view id) {
  return db_->run_blocking([&](SQLite::Database& db) { return select_profile(db, id); });
}

Patched<CompressProfile> CompressStore::create_profile_blocking(const bj::object& fields) {
  if (auto refused = check_profile_patch(fields, true)) return *refused;
  CompressProfile p;
  p.id = std::string(fields.at("id").get_string());
  for (const auto& kv : fields) {
    const auto& v = kv.value();
    std::string_view k = kv.key();
    if (k == "display_name") p.display_name = std::string(v.get_string());
    else if (k == "description") p.description = std::string(v.get_string());
    else if (k == "target_ratio") p.target_ratio = v.is_null() ? std::nullopt : std::optional(v.to_number<double>());
    else if (k == "compress_user_messages")
      p.compress_user_messages =
          std::get<std::int64_t>(std::get<Bound>(convert(*find_field(PROFILE_FIELDS, k), v))) != 0;
    else if (k == "compress_tool_messages")
      p.compress_tool_messages =
          std::get<std::int64_t>(std::get<Bound>(convert(*find_field(PROFILE_FIELDS, k), v))) != 0;
    else if (k == "protect_recent_override" || k == "min_tokens_override") {
      auto b = std::get<Bound>(convert(*find_field(PROFILE_FIELDS, k), v));
      std::optional<std::int64_t> n;
      if (auto* i = std::get_if<std::int64_t>(&b)) n = *i;
      (k == "protect_recent_override" ? p.protect_recent_override : p.min_tokens_override) = n;
    }
  }
  return db_->run_blocking([&](SQLite::Database& db) {
    insert_profile(db, p, clock_.now());
    return *select_profile(db, p.id);
  });
}

Patched<std::optional<CompressProfile>> CompressStore::update_profile_blocking(std::string_view id,
                                                                               const bj::object& whole_patch) {
  if (auto refused = check_profile_patch(whole_patch, false)) return *refused;
  const bj::object patch = known_fields(whole_patch, PROFILE_FIELDS);
  return db_->run_blocking([&](SQLite::Database& db) -> std::optional<CompressProfile> {
    auto existing = select_profile(db, id);
    if (!existing || patch.empty()) return existing;
    std::string sql = "UPDATE compress_profiles SET ";
    std::vector<Bound> values;
    for (const auto& kv : patch) {
      const Field* f = find_field(PROFILE_FIELDS, kv.key());
      sql += std::string(f->name) + " = ?, ";
      values.push_back(std::get<Bound>(convert(*f, kv.value())));
    }
    sql += "updated_at = ? WHERE id = ?";
    SQLite::Statement st(db, sql);
    int i = 1;
    for (const auto& v : values) bind(st, i++, v);
    st.bind(i++, clock_.now());
    st.bind(i, std::string(id));
    st.exec();
    return select_profile(db, id);
  });
}

bool CompressStore::delete_profile_blocking(std::string_view id) {
  auto existing = get_profile_blocking(id);
  if (!existing) return false;
  if (existing->is_builtin) {
    compress_store_log()->warn("Refusing to delete builtin profile: {}", id);
    return false;
  }
  return db_->run_blocking([&](SQLite::Database& db) {
    SQLite::Statement st(db, "DELETE FROM compress_profiles WHERE id = ? AND is_builtin = 0");
    st.bind(1, std::string(id));
    return st.exec() > 0;
  });
}

std::int64_t CompressStore::get_profile_ref_count_blocking(std::string_view id) {
  try {
    return db_->run_blocking([&](SQLite::Database& db) {
      SQLite::Statement q(db, "SELECT COUNT(*) FROM categories WHERE compress_profile = ?");
      q.bind(1, std::string(id));
      q.executeStep();
      return q.getColumn(0).getInt64();
    });
  } catch (const std::exception& e) {
    compress_store_log()->debug("profile ref count failed: {}", e.what());
    return 0;
  }
}

void CompressStore::record_stats_blocking(std::string_view hour_key, std::string_view entry_id,
                                          std::string_view profile_id, const CompressCounts& counts) {
  db_->run_blocking([&](SQLite::Database& db) {
    SQLite::Statement st(db, R"(INSERT INTO compress_stats (hour_key, entry_id, profile_id, requests_compressed,
      requests_skipped, tokens_before, tokens_after) VALUES (?,?,?,?,?,?,?)
      ON CONFLICT(hour_key, entry_id, profile_id) DO UPDATE SET
        requests_compressed = requests_compressed + excluded.requests_compressed,
        requests_skipped = requests_skipped + excluded.requests_skipped,
        tokens_before = tokens_before + excluded.tokens_before,
        tokens_after = tokens_after + excluded.tokens_after)");
    st.bind(1, std::string(hour_key));
    st.bind(2, std::string(entry_id));
    st.bind(3, std::string(profile_id));
    st.bind(4, counts.requests_compressed);
    st.bind(5, counts.requests_skipped);
    st.bind(6, counts.tokens_before);
    st.bind(7, counts.tokens_after);
    st.exec();
  });
}

CompressSummary CompressStore::get_summary_blocking() {
  std::string today = utc_hour_key(clock_.now()).substr(0, 10) + "T00";
  return db_->run_blocking([&](SQLite::Database& db) {
    SQLite::Statement q(db, R"(SELECT COALESCE(SUM(requests_compressed), 0), COALESCE(SUM(requests_skipped), 0),
      COALESCE(SUM(tokens_before), 0), COALESCE(SUM(tokens_after), 0) FROM compress_stats WHERE hour_key >= ?)");
    q.bind(1, today);
    CompressSummary s;
    if (!q.executeStep()) return s;
    std::int64_t compressed = q.getColumn(0).getInt64(), skipped = q.getColumn(1).getInt64();
    if (compressed == 0 && skipped == 0) return s;
    s.requests_compressed = compressed;
    s.requests_skipped = skipped;
    s.tokens_before = q.getColumn(2).getInt64();
    s.tokens_after = q.getColumn(3).getInt64();
    s.tokens_saved = s.tokens_before - s.tokens_after;
    double pct = s.tokens_before > 0 ? static_cast<double>(s.tokens_saved) / s.tokens_before * 100.0 : 0.0;
    s.compression_ratio = fmt::format("{:.1f}%", pct);
    return s;
  });
}

bj::array CompressStore::get_hourly_stats_blocking(int hours) {
  std::string cutoff = utc_hour_key(clock_.now() - hours * 3600.0);
  return db_->run_blocking([&](SQLite::Database& db) {
    SQLite::Statement q(db, R"(SELECT hour_key, SUM(requests_compressed), SUM(tokens_before), SUM(tokens_after)
      FROM compress_stats WHERE hour_key >= ? GROUP BY hour_key ORDER BY hour_key)");
    q.bind(1, cutoff);
    bj::array out;
    while (q.executeStep()) {
      bj::object item;
      std::int64_t before = q.getColumn(2).getInt64(), after = q.getColumn(3).getInt64();
      item["hour"] = q.getColumn(0).getString();
      item["compressed"] = q.getColumn(1).getInt64();
      item["tokens_before"] = before;
      item["tokens_after"] = after;
      item["tokens_saved"] = before - after;
      out.push_back(std::move(item));
    }
    return out;
  });
}

CompressChangeMarker CompressStore::change_marker_blocking() {
  return db_->run_blocking([&](SQLite::Database& db) {
    return CompressChangeMarker{stats::read_change_marker_blocking(db, "compress_settings"),
                                stats::read_change_marker_blocking(db, "compress_profiles")};
  });
}

}  // namespace lumaro::compress
