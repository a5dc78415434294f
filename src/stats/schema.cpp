#include "stats/schema.h"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <type_traits>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace lumaro::stats {
namespace {

bool mentions_duplicate(std::string_view message) {
  return base::text::lower(message).find("duplicate") != std::string::npos;
}

}  // namespace

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::vector<std::string> table_columns_blocking(SQLite::Database& db, std::string_view table) {
  std::vector<std::string> names;
  try {
    SQLite::Statement stmt(db, "PRAGMA table_info(" + quote_identifier(table) + ")");
    while (stmt.executeStep()) names.push_back(stmt.getColumn("name").getString());
  } catch (const std::exception&) {
    names.clear();
  }
  return names;
}

std::vector<std::string> add_missing_columns_blocking(SQLite::Database& db, std::string_view table,
                                                      std::span<const ColumnDef> columns) {
  auto existing = table_columns_blocking(db, table);
  std::vector<std::string> missing;
  for (const auto& col : columns) {
    if (std::find(existing.begin(), existing.end(), col.name) != existing.end()) continue;
    missing.emplace_back(col.name);
    try {
      db.exec("ALTER TABLE " + quote_identifier(table) + " ADD COLUMN " + quote_identifier(col.name) + " " + col.decl);
    } catch (const std::exception& e) {
      if (!mentions_duplicate(e.what()))
        base::logger("lumaro.stats")->warn("Migration ALTER {}.{} failed: {}", table, col.name, e.what());
    }
  }
  return missing;
}

RowReader::RowReader(SQLite::Statement& stmt) : stmt_(stmt) {
  int n = stmt.getColumnCount();
  for (int i = 0; i < n; ++i) index_.emplace(stmt.getColumnName(i), i);
}

std::optional<SQLite::Column> RowReader::column(std::string_view name) const {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return std::nullopt;
  return stmt_.getColumn(it->second);
}

std::optional<std::string> RowReader::text(std::string_view name) const {
  auto col = column(name);
  if (!col || col->isNull()) return std::nullopt;
  return col->getString();
}

std::optional<std::int64_t> RowReader::integer(std::string_view name) const {
  auto col = column(name);
  if (!col || col->isNull()) return std::nullopt;
  return col->getInt64();
}

std::optional<double> RowReader::real(std::string_view name) const {
  auto col = column(name);
  if (!col || col->isNull()) return std::nullopt;
  return col->getDouble();
}

std::string RowReader::text_or(std::string_view name, std::string_view fallback, bool empty_is_default) const {
  auto value = text(name);
  if (!value || (empty_is_default && value->empty())) return std::string(fallback);
  return *value;
}

std::int64_t RowReader::integer_or(std::string_view name, std::int64_t fallback) const {
  return integer(name).value_or(fallback);
}

double RowReader::real_or(std::string_view name, double fallback) const { return real(name).value_or(fallback); }

}  // namespace lumaro::stats

namespace lumaro::stats {
namespace bj = boost::json;

namespace {

std::optional<std::int64_t> parse_integer(std::string_view text) {
  const std::string_view trimmed = base::text::strip(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (ec != std::errc() || end != trimmed.data() + trimmed.size() || trimmed.empty()) return std::nullopt;
  return value;
}

std::optional<double> parse_real(std::string_view text) {
  std::string copy(text);
  char* end = nullptr;
  double value = std::strtod(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string to_json_text(const bj::value& value) { return base::json::dump_python(value, true); }

std::optional<SqlValue> to_sql_value(const bj::value& v, FieldKind kind) {
  switch (kind) {
    case FieldKind::text:
      if (v.is_string()) return SqlValue(std::string(v.get_string()));
      return std::nullopt;
    case FieldKind::integer:
      if (v.is_int64()) return SqlValue(v.get_int64());
      if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return SqlValue(static_cast<std::int64_t>(v.get_uint64()));
      if (v.is_double()) return SqlValue(static_cast<std::int64_t>(v.get_double()));
      if (v.is_bool()) return SqlValue(std::int64_t{v.get_bool() ? 1 : 0});
      if (v.is_string())
        if (auto n = parse_integer(v.get_string())) return SqlValue(*n);
      return std::nullopt;
    case FieldKind::real:
      if (v.is_number()) return SqlValue(v.to_number<double>());
      if (v.is_bool()) return SqlValue(v.get_bool() ? 1.0 : 0.0);
      if (v.is_string())
        if (auto d = parse_real(v.get_string())) return SqlValue(*d);
      return std::nullopt;
    case FieldKind::boolean:
      if (v.is_bool()) return SqlValue(std::int64_t{v.get_bool() ? 1 : 0});
      if (v.is_number()) return SqlValue(std::int64_t{v.to_number<double>() != 0 ? 1 : 0});
      return std::nullopt;
    case FieldKind::text_list:
      if (!v.is_array()) return std::nullopt;
      for (const auto& item : v.get_array())
        if (!item.is_string()) return std::nullopt;
      return SqlValue(to_json_text(v));
    case FieldKind::json_list:
      if (!v.is_array()) return std::nullopt;
      return SqlValue(to_json_text(v));
    case FieldKind::json_object:
      if (!v.is_object()) return std::nullopt;
      return SqlValue(to_json_text(v));
    case FieldKind::json_text:
      if (v.is_string()) return SqlValue(std::string(v.get_string()));
      if (v.is_object() || v.is_array())
        return SqlValue(v.is_object() && v.get_object().empty() ? std::string() : to_json_text(v));
      return std::nullopt;
  }
  return std::nullopt;
}

void bind_value(SQLite::Statement& stmt, int index, const SqlValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t>) stmt.bind(index, static_cast<int64_t>(v));
        else stmt.bind(index, v);
      },
      value);
}

std::optional<bj::value> change_value(const WritableField& field, const bj::value& value) {
  if (!value.is_null()) return value;
  if (!field.null_default) return std::nullopt;
  return base::json::parse(field.null_default).value();
}

const WritableField* find_writable(std::span<const WritableField> fields, std::string_view name) {
  for (const auto& f : fields)
    if (name == f.name) return &f;
  return nullptr;
}

ChangeMarker read_change_marker_blocking(SQLite::Database& db, std::string_view table) {
  SQLite::Statement q(db, "SELECT COUNT(*), COALESCE(MAX(updated_at), 0.0) FROM " + quote_identifier(table));
  ChangeMarker m;
  if (q.executeStep()) {
    m.count = q.getColumn(0).getInt64();
    m.max_updated_at = q.getColumn(1).getDouble();
  }
  return m;
}

}  // namespace lumaro::stats
