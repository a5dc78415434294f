/*
 * Implements the agent's file tools over one shared ToolContext. Reads first ask
 * read_refusal_blocking, then decode or parse the file and turn keys into placeholders before
 * answering. Writes resolve an allowed target and turn placeholders back into keys. They then run
 * the member guard through check_members: check_text_blocking does this for whole files, and
 * merge_write_blocking does it after set_dot_path merges. Finally they either stop at a dry-run
 * answer or back the file up and write it. Each snapshot made here is appended to
 * ctx_->snapshot_ids, so later writes in the same run back up into the latest one.
 */
#include "agent_config/tools/file_tools.h"

#include <iconv.h>

#include <algorithm>
#include <system_error>

#include "agent_config/member_guard.h"
#include "agent_config/snapshot_manager.h"
#include "agent_config/tools/definitions.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "base/yaml.h"

namespace lumaro::agent_config::tools {

namespace fs = std::filesystem;

namespace {

base::Logger file_log() { return base::logger("lumaro.agent-config.file-tools"); }
base::Logger yaml_log() { return base::logger("lumaro.agent-config.yaml-tools"); }
base::Logger snapshot_log() { return base::logger("lumaro.agent-config.snapshot-tools"); }

// Answers std::nullopt when iconv cannot be opened, or when any byte fails to convert or is left
// over; decode_text then falls back to Latin-1. The buffer is twice the input plus slack, because
// a two-byte GBK character becomes at most three UTF-8 bytes and an ASCII byte stays one.
std::optional<std::string> from_gbk(std::string_view bytes) {
  iconv_t cd = ::iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(bytes.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* dst = out.data();
  std::size_t out_left = out.size();
  const std::size_t rc = ::iconv(cd, &in, &in_left, &dst, &out_left);
  ::iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

// Cannot fail: every byte is appended as the code point of the same value, so this is the last
// fallback of decode_text.
std::string from_latin1(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) base::utf8::append(out, c);
  return out;
}

// Every text inside `value` with its placeholders put as keys.
bj::value with_keys(const ToolContext& ctx, const bj::value& value) {
  // Only strings change; numbers, booleans and null come back as they were. Arrays and objects are
  // rebuilt element by element, so placeholders nested at any depth become keys.
  if (value.is_string()) return bj::string(ctx.fill_keys(std::string(value.get_string())));
  if (value.is_array()) {
    bj::array out;
    for (const bj::value& v : value.get_array()) out.push_back(with_keys(ctx, v));
    return out;
  }
  if (value.is_object()) {
    bj::object out;
    for (const auto& [k, v] : value.get_object()) out[k] = with_keys(ctx, v);
    return out;
  }
  return value;
}

bj::object refused(const std::string& path) {
  return bj::object{{"ok", false}, {"error", std::string(WRITE_REFUSED) + path}};
}

bj::array texts_of(const std::vector<Refusal>& items) {
  bj::array out;
  for (const Refusal& item : items) out.push_back(bj::string(item.text()));
  return out;
}

// Builds the refusal text. It lists the refused members by their text and, when the app has a
// member list, the members that may be written.
std::string members_refused(const std::string& path, const std::vector<Refusal>& refusals, const MemberList& members) {
  std::vector<std::string> names;
  for (const Refusal& r : refusals) names.push_back(r.text());
  std::string text =
      MEMBERS_REFUSED + path + ": " + base::text::join(names, ", ") + "（只允许把网关所需的配置项写成网关的值";
  if (!members.empty()) text += ": " + base::text::join(members.texts(), ", ");
  return text + "）";
}

// The refusal of a text that readers would split into other lines than the
// guard did.
std::optional<bj::object> line_break_refusal(DocumentFormat format, const std::string& path, std::string_view text) {
  // An empty reason means the text splits the same way for every reader, so there is nothing to
  // refuse.
  const std::string why = ambiguous_line_break(format, text);
  if (why.empty()) return std::nullopt;
  return bj::object{{"ok", false}, {"error", std::string(WRITE_REFUSED) + path + "（" + why + "）"}};
}

}  // namespace

// UTF-8 is tried first because GBK and Latin-1 would also accept most valid UTF-8. Latin-1 comes
// last because it accepts any bytes.
std::pair<std::string, std::string> decode_text(std::string_view bytes) {
  if (base::utf8::is_valid(bytes)) return {std::string(bytes), "utf-8"};
  if (auto gbk = from_gbk(bytes)) return {std::move(*gbk), "gbk"};
  return {from_latin1(bytes), "latin-1"};
}

// Walks each dot-separated segment but the last, making an object wherever the current value is
// missing or is not an object. For example, key "a.b.c" on {"a": 1} gives {"a": {"b": {"c":
// value}}}. A key with no dot sets a top-level member.
void set_dot_path(bj::object& doc, std::string_view key, bj::value value) {
  bj::object* at = &doc;
  std::size_t start = 0;
  for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', start)) {
    bj::value& next = (*at)[key.substr(start, dot - start)];
    if (!next.is_object()) next = bj::object{};
    at = &next.get_object();
    start = dot + 1;
  }
  (*at)[key.substr(start)] = std::move(value);
}

std::optional<std::string> FileTools::read_refusal_blocking(const std::string& path) const {
  const fs::path file = expand_home(path, ctx_->roots.home);
  const std::string reason = READ_REFUSED + path;
  // The kind of refusal picks the reason text. Secret places are told apart by where the path
  // resolves to.
  switch (agent_config::read_refusal_blocking(file, ctx_->roots)) {
    case ReadRefusal::none: return std::nullopt;
    case ReadRefusal::secret_place: {
      const fs::path target = resolved_path(file, ctx_->roots);
      // An empty resolution means a link on the path could not be followed.
      if (target.empty()) return reason + "（无法解析该路径的链接）";
      // The path itself is the secret place, with no link or "..". Otherwise it reaches one
      // through them, and the target is named.
      if (target == fs::absolute(file)) return reason + "（该位置存放密钥或其他程序的凭据）";
      return reason + "（该路径经链接或 .. 指向存放密钥或凭据的位置 " + target.string() + "）";
    }
    case ReadRefusal::hard_link: return reason + "（该文件有多个硬链接，可能是受保护文件的别名）";
    case ReadRefusal::protected_alias: return reason + "（该文件是受保护文件的另一个名字）";
    case ReadRefusal::outside_locations:
      return reason + "（只能读取 " + ctx_->app_id +
             " 的配置位置: " + base::text::join(*ctx_->roots.config_locations, ", ") + "）";
  }
  // Reached only for a value outside the listed cases; the bare reason is answered.
  return reason;
}

bj::object FileTools::read_blocking(const std::string& path) {
  const fs::path file = expand_home(path, ctx_->roots.home);
  // Failures keep the same keys as a success, with empty values, so callers read one shape either
  // way.
  auto failure = [](std::string error) {
    return bj::object{{"error", std::move(error)}, {"content", ""}, {"encoding", ""}, {"size", 0}};
  };
  if (auto refusal = read_refusal_blocking(path)) return failure(std::move(*refusal));
  std::error_code ec;
  if (!fs::exists(file, ec)) return failure("文件不存在: " + path);
  if (!fs::is_regular_file(file, ec)) return failure("路径不是文件: " + path);
  const auto bytes = base::files::read_text_blocking(file);
  // A read error throws here, unlike a refusal or a missing file, which are answered as failures.
  if (!bytes) throw std::system_error(errno, std::generic_category(), "读取失败: " + path);
  auto [text, encoding] = decode_text(*bytes);
  // The content is masked so keys show as placeholders. "size" is the byte count on disk, not the
  // length of the decoded text.
  return bj::object{{"content", ctx_->mask_keys(std::move(text))},
                    {"encoding", encoding},
                    {"size", static_cast<std::int64_t>(bytes->size())}};
}

std::string FileTools::back_up_blocking(const fs::path& target, const std::string& snapshot_id) {
  std::error_code ec;
  if (!fs::is_regular_file(target, ec)) return "";
  FolderSnapshotManager manager(ctx_->roots, ctx_->snapshot_dir);
  const auto& ids = ctx_->snapshot_ids;
  // Uses the given snapshot only when this run made it. Otherwise it uses the run's latest
  // snapshot. With none, a new one is created holding the target, and its id is recorded for later
  // writes.
  std::string id = std::find(ids.begin(), ids.end(), snapshot_id) != ids.end() ? snapshot_id
                   : ids.empty()                                               ? ""
                                                                               : ids.back();
  if (id.empty()) {
    id =
        base::json::get_string(manager.create_blocking(ctx_->app_id, ctx_->entry_id, {target.string()}), "snapshot_id");
    ctx_->snapshot_ids.push_back(id);
    return id;
  }
  manager.add_file_blocking(ctx_->app_id, id, target);
  return id;
}

FileTools::Checked FileTools::check_members(const std::string& path, const bj::value& before, bj::value after) const {
  // With no member list, nothing is guarded and `after` passes as it is.
  if (!ctx_->members) return Checked{std::move(after), {}, std::nullopt, {}};
  GuardedDocument guarded = keep_allowed_changes(before, after, *ctx_->members);
  Checked checked{std::move(guarded.document), std::move(guarded.refused), std::nullopt, {}};
  if (checked.refused.empty()) return checked;
  // A missing file (null) counts as an empty object. Writing a new file of only refused members is
  // then also "nothing allowed".
  const bj::value unchanged = before.is_null() ? bj::value(bj::object{}) : before;
  // A failure is set only when members were refused and the guarded document is unchanged. If a
  // write changes only non-gateway members, everything is put back, so it fails instead of
  // answering ok with nothing written.
  if (checked.document == unchanged) {
    checked.failure = bj::object{{"ok", false},
                                 {"error", members_refused(path, checked.refused, *ctx_->members)},
                                 {"refused_members", texts_of(checked.refused)}};
  }
  return checked;
}

FileTools::Checked FileTools::check_text_blocking(const fs::path& target, const std::string& path,
                                                  const std::string& bytes) const {
  auto failed = [](std::string error) {
    return Checked{nullptr, {}, bj::object{{"ok", false}, {"error", std::move(error)}}, {}};
  };
  // The format comes from the target, so the guard can parse both the old and the new text.
  const DocumentFormat format = format_of(target);
  if (format == DocumentFormat::unknown)
    return failed(MEMBERS_REFUSED + path + ": 无法检查该格式的文件（只能写入 JSON、YAML、TOML 或 .env 文件）");
  bj::value before;
  std::string original;
  std::error_code ec;
  // With no file, `before` stays null and `original` empty, so the whole new document is checked
  // as added.
  if (fs::exists(target, ec)) {
    auto text = base::files::read_text_blocking(target);
    if (!text) throw std::system_error(errno, std::generic_category(), "读取失败: " + path);
    std::optional<bj::value> parsed = parse_document(format, *text);
    // An unreadable original is refused: writing over it would lose content the guard could not
    // see.
    if (!parsed) return failed("原文件无法解析，为免丢失内容未写入: " + path);
    before = std::move(*parsed);
    original = std::move(*text);
  }
  std::optional<bj::value> after = parse_document(format, bytes);
  if (!after) return failed("写入的内容无法解析，未写入: " + path);
  // This is a copy of the parsed new text, kept to tell whether the guard's result is exactly what
  // the model wrote.
  const bj::value written = *after;
  Checked checked = check_members(path, before, std::move(*after));
  checked.original = std::move(original);
  // The model's own text only when it is exactly what was checked, for
  // every reader: one that reads it otherwise than the guard would see
  // what was not checked. A key the model was shown hidden (in a comment,
  // say) would be written as its placeholder.
  checked.as_written = checked.refused.empty() && checked.document == written && !reader_dependent(format, bytes) &&
                       bytes.find(HIDDEN_KEY) == std::string::npos;
  return checked;
}

bj::object FileTools::write_blocking(const std::string& path, const std::string& content,
                                     const std::string& snapshot_id) {
  // No target means the path lies outside where the agent may write.
  const auto target = allowed_write_target_blocking(expand_home(path, ctx_->roots.home), ctx_->roots);
  if (!target) return refused(path);
  // Placeholders the model was shown become real keys before any check, so the guard compares real
  // values.
  std::string bytes = ctx_->fill_keys(content);
  std::vector<Refusal> refused_members;
  if (ctx_->members) {
    const DocumentFormat format = format_of(*target);
    // This checks the model's own text before parsing, because the guard would parse it by its own
    // line rules.
    if (auto refusal = line_break_refusal(format, path, bytes)) return std::move(*refusal);
    Checked checked = check_text_blocking(*target, path, bytes);
    if (checked.failure) return std::move(*checked.failure);
    // When the text cannot be written as it came, the guarded document is written over the
    // original text so its comments and order survive. That new text is checked again just after.
    if (!checked.as_written) bytes = dump_document_over(format, checked.document, checked.original);
    if (auto refusal = line_break_refusal(format, path, bytes)) return std::move(*refusal);
    refused_members = std::move(checked.refused);
  }
  // "size" is the byte count of what is, or in a dry run would be, written.
  bj::object answer{{"ok", true}, {"path", target->string()}, {"size", static_cast<std::int64_t>(bytes.size())}};
  if (!refused_members.empty()) {
    answer["refused_members"] = texts_of(refused_members);
    answer["warning"] = members_refused(path, refused_members, *ctx_->members);
  }
  if (ctx_->dry_run) {
    answer["dry_run"] = true;
    return answer;
  }
  try {
    // The backup is taken before the write so the snapshot holds the file's previous text. A
    // failure in either step becomes an ok:false answer.
    const std::string backup = back_up_blocking(*target, snapshot_id);
    write_file_keeping_mode_blocking(*target, bytes);
    file_log()->info("已写入: {}", target->string());
    if (!backup.empty()) answer["snapshot_id"] = backup;
    return answer;
  } catch (const std::exception& e) {
    file_log()->error("写入失败 {}: {}", target->string(), e.what());
    return bj::object{{"ok", false}, {"error", e.what()}};
  }
}

bj::object FileTools::read_json_blocking(const std::string& path) {
  const fs::path file = expand_home(path, ctx_->roots.home);
  if (auto refusal = read_refusal_blocking(path)) return bj::object{{"error", std::move(*refusal)}, {"data", nullptr}};
  std::error_code ec;
  if (!fs::exists(file, ec)) return bj::object{{"error", "文件不存在: " + path}, {"data", nullptr}};
  const auto text = base::files::read_text_blocking(file);
  if (!text) return bj::object{{"error", "读取失败: " + path}, {"data", nullptr}};
  boost::system::error_code parse_error;
  // Keys are masked in the raw text before parsing, so values that held keys come back as
  // placeholders.
  bj::value data = bj::parse(ctx_->mask_keys(*text), parse_error);
  if (parse_error) return bj::object{{"error", "JSON 解析失败: " + parse_error.message()}, {"data", nullptr}};
  return bj::object{{"data", std::move(data)}, {"path", file.string()}};
}

bj::object FileTools::write_json_blocking(const std::string& path, const bj::object& updates,
                                          const std::string& snapshot_id) {
  return merge_write_blocking(path, updates, snapshot_id, false);
}

bj::object FileTools::read_yaml_blocking(const std::string& path) {
  const fs::path file = expand_home(path, ctx_->roots.home);
  if (auto refusal = read_refusal_blocking(path)) return bj::object{{"error", std::move(*refusal)}, {"data", nullptr}};
  std::error_code ec;
  if (!fs::exists(file, ec)) return bj::object{{"error", "文件不存在: " + path}, {"data", nullptr}};
  const auto text = base::files::read_text_blocking(file);
  if (!text) return bj::object{{"error", "读取失败: " + path}, {"data", nullptr}};
  try {
    bj::value data = base::yaml::load(ctx_->mask_keys(*text));
    // An empty YAML document loads as null and is answered as an empty object.
    if (data.is_null()) data = bj::object{};
    return bj::object{{"data", std::move(data)}, {"path", file.string()}};
  } catch (const base::yaml::Error& e) {
    return bj::object{{"error", std::string("YAML 解析失败: ") + e.what()}, {"data", nullptr}};
  }
}

bj::object FileTools::write_yaml_blocking(const std::string& path, const bj::object& updates,
                                          const std::string& snapshot_id) {
  return merge_write_blocking(path, updates, snapshot_id, true);
}

bj::object FileTools::merge_write_blocking(const std::string& path, const bj::object& updates,
                                           const std::string& snapshot_id, bool yaml) {
  const char* format = yaml ? "YAML" : "JSON";
  const auto target = allowed_write_target_blocking(expand_home(path, ctx_->roots.home), ctx_->roots);
  if (!target) return refused(path);
  bj::object doc;
  // A file that exists but is blank leaves `before` as an empty object. Only a file that does not
  // exist leaves it null.
  bj::value before;  // null: no file
  std::string original;
  std::error_code ec;
  if (fs::exists(*target, ec)) {
    before = bj::object{};
    const auto text = base::files::read_text_blocking(*target);
    if (!text) throw std::system_error(errno, std::generic_category(), "读取失败: " + path);
    original = *text;
    if (!base::text::strip(*text).empty()) {
      bj::value parsed;
      if (yaml) {
        try {
          parsed = base::yaml::load(*text);
        } catch (const base::yaml::Error&) {
          return bj::object{{"ok", false}, {"error", "YAML 格式损坏: " + path}};
        }
        if (parsed.is_null()) parsed = bj::object{};
      } else {
        boost::system::error_code parse_error;
        parsed = bj::parse(*text, parse_error);
        if (parse_error) return bj::object{{"ok", false}, {"error", "JSON 格式损坏: " + path}};
      }
      // Dot-path merging needs an object at the top. A top-level array or scalar throws rather
      // than being answered.
      if (!parsed.is_object()) throw std::invalid_argument(std::string(format) + " 顶层不是对象: " + path);
      doc = std::move(parsed.get_object());
      before = doc;
    }
  }
  // Updates apply in order, and each value's placeholders are turned into keys first. A later key
  // can replace what an earlier one set, such as "a" after "a.b".
  for (const auto& [key, value] : updates) set_dot_path(doc, key, with_keys(*ctx_, value));
  Checked checked = check_members(path, before, std::move(doc));
  if (checked.failure) return std::move(*checked.failure);
  doc = std::move(checked.document.as_object());
  bj::array updated_keys;
  // A key is listed as updated unless a refused member is that key or one of its ancestors, such
  // as "a" refused for key "a.b". A refusal deeper inside the key's value, such as "a.b" for key
  // "a", still leaves "a" listed.
  for (const auto& [key, value] : updates) {
    const std::string name(key);
    const bool kept = std::none_of(checked.refused.begin(), checked.refused.end(),
                                   [&](const Refusal& r) { return name == r.path || name.starts_with(r.path + "."); });
    if (kept) updated_keys.push_back(bj::string(key));
  }
  // The merged document is written over the file's own text, so comments and order are kept where
  // the format allows.
  const std::string bytes = dump_document_over(yaml ? DocumentFormat::yaml : DocumentFormat::json, doc, original);
  // Only the YAML output is checked for ambiguous line breaks here.
  if (yaml)
    if (auto refusal = line_break_refusal(DocumentFormat::yaml, path, bytes)) return std::move(*refusal);
  bj::object answer{{"ok", true}, {"path", target->string()}, {"updated_keys", updated_keys}};
  if (!checked.refused.empty()) {
    answer["refused_members"] = texts_of(checked.refused);
    answer["warning"] = members_refused(path, checked.refused, *ctx_->members);
  }
  if (ctx_->dry_run) {
    answer["dry_run"] = true;
    return answer;
  }
  try {
    const std::string backup = back_up_blocking(*target, snapshot_id);
    write_file_keeping_mode_blocking(*target, bytes);
    (yaml ? yaml_log() : file_log())
        ->info("已写入 {}: {} (更新了 {} 个键)", format, target->string(), updated_keys.size());
    if (!backup.empty()) answer["snapshot_id"] = backup;
    return answer;
  } catch (const std::exception& e) {
    file_log()->error("写入失败 {}: {}", target->string(), e.what());
    return bj::object{{"ok", false}, {"error", e.what()}};
  }
}

bj::object FileTools::snapshot_create_blocking(const std::vector<std::string>& given) {
  // A snapshot is a copy of what the run may change: a path it may not
  // write is not copied (and not read).
  std::vector<std::string> paths;
  bj::array refused;
  for (const std::string& p : given) {
    const fs::path file = expand_home(p, ctx_->roots.home);
    std::error_code ec;
    // A path that does not yet exist is passed on, not refused.
    if (fs::exists(file, ec) && !allowed_write_target_blocking(file, ctx_->roots)) {
      refused.push_back(bj::string(WRITE_REFUSED + p));
    } else {
      paths.push_back(p);
    }
  }
  bj::object answer = snapshot_of_blocking(paths);
  if (!refused.empty()) answer["refused"] = std::move(refused);
  return answer;
}

bj::object FileTools::snapshot_of_blocking(const std::vector<std::string>& paths) {
  // A dry run only lists the regular files among the paths, as absolute paths, and answers an
  // empty snapshot id.
  if (ctx_->dry_run) {
    bj::array files;
    for (const std::string& p : paths) {
      std::error_code ec;
      const fs::path file = fs::absolute(expand_home(p, ctx_->roots.home));
      if (fs::is_regular_file(file, ec)) files.push_back(bj::object{{"path", file.string()}});
    }
    return bj::object{{"snapshot_id", ""}, {"files", std::move(files)}, {"dry_run", true}};
  }
  FolderSnapshotManager manager(ctx_->roots, ctx_->snapshot_dir);
  bj::object answer = manager.create_blocking(ctx_->app_id, ctx_->entry_id, paths);
  // Recording the id makes later writes in this run back up into this snapshot, since
  // back_up_blocking falls back to the run's latest.
  ctx_->snapshot_ids.push_back(base::json::get_string(answer, "snapshot_id"));
  snapshot_log()->info("快照已创建: {}", base::json::get_string(answer, "snapshot_id"));
  return answer;
}

bool FileTools::snapshots_exist_blocking() const {
  std::error_code ec;
  // An empty snapshot_dir means the default folder under home, the same fallback the manager is
  // expected to use.
  return fs::is_directory(ctx_->snapshot_dir.empty() ? default_snapshot_dir(ctx_->roots.home) : ctx_->snapshot_dir, ec);
}

bj::object FileTools::snapshot_restore_blocking(const std::string& snapshot_id) {
  // A dry run makes no folder, not even the snapshots' own.
  if (ctx_->dry_run && !snapshots_exist_blocking()) {
    return bj::object{{"ok", false},
                      {"restored", bj::array{}},
                      {"failed", bj::array{}},
                      {"error", "快照 " + snapshot_id + " 不存在"}};
  }
  FolderSnapshotManager manager(ctx_->roots, ctx_->snapshot_dir);
  if (!ctx_->dry_run) return manager.restore_blocking(snapshot_id);
  // What a restore would put back: the files the snapshot holds.
  bj::object diff = manager.diff_blocking(snapshot_id);
  // The diff's error, such as an unknown id, is passed on in the restore answer's shape.
  if (diff.contains("error")) {
    return bj::object{{"ok", false}, {"restored", bj::array{}}, {"failed", bj::array{}}, {"error", diff.at("error")}};
  }
  bj::array restored;
  for (const bj::value& change : diff.at("changes").as_array()) {
    restored.push_back(change.as_object().at("path"));
  }
  return bj::object{{"ok", true}, {"restored", std::move(restored)}, {"failed", bj::array{}}, {"dry_run", true}};
}

bj::object FileTools::snapshot_diff_blocking(const std::string& snapshot_id) {
  if (ctx_->dry_run && !snapshots_exist_blocking()) {
    return bj::object{{"error", "快照 " + snapshot_id + " 不存在"}, {"changes", bj::array{}}};
  }
  FolderSnapshotManager manager(ctx_->roots, ctx_->snapshot_dir);
  bj::object diff = manager.diff_blocking(snapshot_id);
  // Previews show what the files hold, keys as their placeholders; a file
  // in a place that holds secrets shows nothing.
  if (bj::value* changes = diff.if_contains("changes")) {
    for (bj::value& change : changes->as_array()) {
      // Each change's path is checked against the read rules. A path that may not be read has both
      // previews blanked, and every other preview is masked.
      const bool secret = read_refused_blocking(std::string(change.as_object()["path"].as_string()), ctx_->roots);
      for (const char* key : {"before_preview", "after_preview"}) {
        bj::value& preview = change.as_object()[key];
        preview = bj::string(secret ? "" : ctx_->mask_keys(std::string(preview.as_string())));
      }
    }
  }
  return diff;
}

void register_file_tools(ToolRegistry& registry, std::shared_ptr<ToolContext> context) {
  // One FileTools is shared by every closure, which each hold it by value, so all tools see the
  // same context and the run's snapshot ids.
  auto tools = std::make_shared<FileTools>(context);
  auto text = [](const bj::object& args, const char* name) { return base::json::get_string(args, name); };
  // `registry` is captured by reference, which is only used during this call.
  auto bind = [&](const std::string& name, BlockingTool op) { register_blocking_tool(registry, name, std::move(op)); };
  bind("read_file", [=](const bj::object& a) { return tools->read_blocking(text(a, "path")); });
  bind("write_file", [=](const bj::object& a) {
    return tools->write_blocking(text(a, "path"), text(a, "content"), text(a, "snapshot_id"));
  });
  bind("read_json", [=](const bj::object& a) { return tools->read_json_blocking(text(a, "path")); });
  bind("write_json", [=](const bj::object& a) {
    // The "updates" argument must be present and be an object, or the call throws.
    return tools->write_json_blocking(text(a, "path"), a.at("updates").as_object(), text(a, "snapshot_id"));
  });
  bind("read_yaml", [=](const bj::object& a) { return tools->read_yaml_blocking(text(a, "path")); });
  bind("write_yaml", [=](const bj::object& a) {
    return tools->write_yaml_blocking(text(a, "path"), a.at("updates").as_object(), text(a, "snapshot_id"));
  });
  bind("snapshot_create", [=](const bj::object& a) {
    return tools->snapshot_create_blocking(base::json::strings_of(a.at("paths").as_array()));
  });
  bind("snapshot_restore",
       [=](const bj::object& a) { return tools->snapshot_restore_blocking(text(a, "snapshot_id")); });
  bind("snapshot_diff", [=](const bj::object& a) { return tools->snapshot_diff_blocking(text(a, "snapshot_id")); });
}

}  // namespace lumaro::agent_config::tools
