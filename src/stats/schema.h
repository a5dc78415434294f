// Table set-up and row reading shared by the stores of the statistics file:
// migration by added columns, and reading a row by column name with the
// field's default for a missing column or NULL. Stateless helpers; callers
// hold the connection (Connection::run).
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace lumaro::stats {

struct ColumnDef {
  const char* name;
  const char* decl;  // type and default, e.g. "TEXT DEFAULT ''"
};

// Column names of `table` in their order; empty when the table is missing or
// the read fails.
std::vector<std::string> table_columns_blocking(SQLite::Database& db, std::string_view table);

// Adds each column of `columns` that `table` lacks, in order. An ALTER that
// fails as a duplicate (another process won the race) is ignored; any other
// failure logs "Migration ALTER <table>.<col> failed: <e>" and the next
// column is tried. Returns the names that were missing before.
std::vector<std::string> add_missing_columns_blocking(SQLite::Database& db, std::string_view table,
                                                      std::span<const ColumnDef> columns);

// Reads the current row of a stepped statement by column name.
class RowReader {
 public:
  explicit RowReader(SQLite::Statement& stmt);

  bool has(std::string_view column) const { return index_.contains(std::string(column)); }
  // std::nullopt when the column is missing or NULL.
  std::optional<std::string> text(std::string_view column) const;
  std::optional<std::int64_t> integer(std::string_view column) const;
  std::optional<double> real(std::string_view column) const;
  // The raw column, or std::nullopt when the row has no such column.
  std::optional<SQLite::Column> column(std::string_view column) const;

  // Text with a default for missing, NULL and (when `empty_is_default`) ''.
  std::string text_or(std::string_view column, std::string_view fallback, bool empty_is_default = false) const;
  std::int64_t integer_or(std::string_view column, std::int64_t fallback) const;
  double real_or(std::string_view column, double fallback) const;

 private:
  SQLite::Statement& stmt_;
  std::unordered_map<std::string, int> index_;
};

// Quotes an identifier from our own schema tables for SQL text.
std::string quote_identifier(std::string_view name);

// What a reader of another process's writes compares: a deletion lowers
// the count, every create/update/re-key raises the largest updated_at.
struct ChangeMarker {
  std::int64_t count = 0;
  double max_updated_at = 0.0;
  bool operator==(const ChangeMarker&) const = default;
};

// COUNT(*) and MAX(updated_at) of one of our tables.
ChangeMarker read_change_marker_blocking(SQLite::Database& db, std::string_view table);

// Named-column updates. Only names from a store's fixed table of writable
// fields reach SQL text; values are always bound.
enum class FieldKind {
  text,
  integer,
  real,
  boolean,      // stored as 0 or 1
  text_list,    // JSON list of strings
  json_list,    // JSON list of anything
  json_object,  // JSON object
  json_text,    // text, or an object/array stored as its JSON text
};

struct WritableField {
  const char* name;
  FieldKind kind;
  // JSON text of the field's default, which a change to null stores; null
  // for a required field, which a null leaves as it is.
  const char* null_default = nullptr;
};

// The value a change names for `field`: the field's default for a null,
// std::nullopt for a null on a field without one (the change is skipped).
std::optional<boost::json::value> change_value(const WritableField& field, const boost::json::value& value);

using SqlValue = std::variant<std::string, std::int64_t, double>;

// The value to store for a change, or std::nullopt when the value does not
// fit the field (null, an object for a number, ...).
std::optional<SqlValue> to_sql_value(const boost::json::value& value, FieldKind kind);
void bind_value(SQLite::Statement& stmt, int index, const SqlValue& value);

// Looks `name` up in a store's writable fields.
const WritableField* find_writable(std::span<const WritableField> fields, std::string_view name);

// JSON text of a list/object field, in the compact Python style other
// versions of the file hold.
std::string to_json_text(const boost::json::value& value);

}  // namespace lumaro::stats
