#include "core/system_entry_sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/utf8.h"

namespace lumaro::core {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

base::Logger system_entry_sync_log() { return base::logger("lumaro.admin.helpers"); }

constexpr const char* SYNC_FIELDS[] = {"api_key", "api_key_prefix", "protocol", "entry_id", "entry_name", "base_url"};

bool is_sync_field(std::string_view name) {
  for (const char* f : SYNC_FIELDS)
    if (name == f) return true;
  return false;
}

bool valid_env_name(std::string_view name) {
  if (name.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(name[0])) return false;
  for (char c : name)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

bool breaks_lines(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) != value.npos; }

std::string trimmed_output(const std::string& raw) { return std::string(base::text::strip(base::utf8::sanitize(raw))); }

// The file as one list of lines (without their line feeds); `ends_open` says
// whether the last line had none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> script_base_env() {
  std::map<std::string, std::string> env;
  for (const char* name : {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL"})
    if (const char* v = std::getenv(name)) env[name] = v;
  return env;
}

std::optional<std::string> unusable_sync_path_blocking(const std::string& path, const fs::path& data_dir) {
  fs::path p(path);
  if (path.empty() || !p.is_absolute()) return "不是绝对路径";
  for (const auto& part : p)
    if (part == "..") return "路径含有 ..";
  fs::path walked = p.root_path();
  struct stat st {};
  for (const auto& part : p.relative_path()) {
    walked /= part;
    if (::lstat(walked.c_str(), &st) != 0) return std::string("无法访问: ") + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return "路径含有符号链接: " + walked.string();
  }
  if (!S_ISREG(st.st_mode)) return "不是普通文件";
  if (st.st_uid != ::geteuid()) return "文件不属于当前用户";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "文件可被组或其他用户写入";
  if (!data_dir.empty()) {
    std::error_code ec;
    fs::path data = fs::weakly_canonical(data_dir, ec);
    if (ec) data = data_dir.lexically_normal();
    auto [d, q] = std::mismatch(data.begin(), data.end(), p.begin(), p.end());
    if (d == data.end()) return "位于数据目录内";
  }
  return std::nullopt;
}

FileSystemEntrySync::FileSystemEntrySync(SystemEntrySyncOptions options) : options_(std::move(options)) {}

std::optional<std::string> FileSystemEntrySync::check_metadata_blocking(const bj::object& metadata) {
  for (const char* key : {"config_file", "update_script"}) {
    auto it = metadata.find(key);
    if (it == metadata.end() || it->value().is_null()) continue;
    if (!it->value().is_string()) return std::string("metadata.") + key + " 必须是路径文本";
    if (auto why = unusable_sync_path_blocking(std::string(it->value().get_string()), options_.data_dir))
      return std::string("metadata.") + key + " 不可用: " + *why;
  }
  for (const char* key : {"env_mappings", "config_mappings"}) {
    auto it = metadata.find(key);
    if (it == metadata.end() || it->value().is_null()) continue;
    if (!it->value().is_object()) return std::string("metadata.") + key + " 必须是映射";
    for (const auto& [name, field] : it->value().get_object()) {
      if (std::string_view(key) == "env_mappings" && !valid_env_name(name))
        return "metadata.env_mappings 变量名无效: " + std::string(name);
      if (std::string_view(key) == "config_mappings" && name.empty()) return "metadata.config_mappings 占位符为空";
    }
  }
  return std::nullopt;
}

bj::object FileSystemEntrySync::sync_blocking(const stats::Entry& entry) {
  bj::array lines;
  auto add = [&](std::string line) { lines.emplace_back(bj::string(line)); };
  const bj::object& meta = entry.metadata;
  std::map<std::string, std::string> fields{
      {"api_key", entry.api_key},   {"api_key_prefix", entry.api_key_prefix},
      {"protocol", entry.protocol}, {"entry_id", entry.id},
      {"entry_name", entry.name},   {"base_url", "http://127.0.0.1:" + std::to_string(options_.gateway_port)},
  };
  auto field_value = [&](const bj::value& field) -> std::optional<std::string> {
    if (!field.is_string() || !is_sync_field(field.get_string())) return std::nullopt;
    return fields[std::string(field.get_string())];
  };

  const std::string config_file = base::json::get_string(meta, "config_file");
  if (!config_file.empty()) {
    std::error_code ec;
    struct stat st {};
    if (::lstat(config_file.c_str(), &st) != 0) {
      add("⚠️ 配置文件不存在: " + config_file);
    } else if (auto why = unusable_sync_path_blocking(config_file, options_.data_dir)) {
      add("❌ 配置文件不可用: " + config_file + " (" + *why + ")");
    } else {
      try {
        auto read = base::files::read_text_blocking(config_file);
        if (!read) throw std::runtime_error("cannot read " + config_file);
        const std::string original = base::utf8::sanitize(*read);
        std::string text = original;
        const std::size_t before = lines.size();
        const bj::object* env_map = nullptr;
        const bj::object* cfg_map = nullptr;
        if (auto it = meta.find("env_mappings"); it != meta.end() && it->value().is_object())
          env_map = &it->value().get_object();
        if (auto it = meta.find("config_mappings"); it != meta.end() && it->value().is_object())
          cfg_map = &it->value().get_object();

        if (env_map) {
          for (const auto& [name_sv, field] : *env_map) {
            std::string name(name_sv);
            auto value = field_value(field);
            if (!value) continue;
            if (!valid_env_name(name)) {
              add("❌ 变量名无效，已跳过: " + name);
              continue;
            }
            if (breaks_lines(*value)) {
              add("❌ " + name + " 的值含换行或空字符，未写入");
              continue;
            }
            std::vector<std::string> file_lines = split_lines(text);
            int replaced = 0;
            const std::string head = name + "=";
            for (auto& line : file_lines)
              if (line.compare(0, head.size(), head) == 0) {
                line = head + *value;
                ++replaced;
              }
            if (replaced) {
              text = join_lines(file_lines);
              add("✅ " + name + " 已更新 (" + std::to_string(replaced) + "处)");
            } else {
              text += "\n" + head + *value + "\n";
              add("✅ " + name + " 已追加到文件末尾");
            }
          }
        }
        if (cfg_map) {
          for (const auto& [placeholder_sv, field] : *cfg_map) {
            std::string placeholder(placeholder_sv);
            auto value = field_value(field);
            if (!value) continue;
            if (placeholder.empty()) {
              add("❌ 占位符为空，已跳过");
              continue;
            }
            if (text.find(placeholder) == std::string::npos) continue;
            if (breaks_lines(*value)) {
              add("❌ 替换值含换行或空字符，未写入");
              continue;
            }
            text = base::text::replace_all(text, placeholder, *value);
            add("✅ 已替换 '" + std::string(base::utf8::cut(placeholder, 30)) + "...'");
          }
        }
        if ((!env_map || env_map->empty()) && (!cfg_map || cfg_map->empty())) {
          for (const char* f : SYNC_FIELDS) {
            const std::string& value = fields[f];
            std::string token = std::string("{{") + f + "}}";
            if (value.empty() || text.find(token) == std::string::npos) continue;
            if (breaks_lines(value)) {
              add("❌ 模板 " + token + " 的值含换行或空字符，未写入");
              continue;
            }
            text = base::text::replace_all(text, token, value);
            add("✅ 模板 " + token + " 已替换");
          }
        }
        if (text != original) {
          struct stat now {};
          mode_t mode = ::stat(config_file.c_str(), &now) == 0 ? (now.st_mode & 07777) : 0600;
          base::files::atomic_write_blocking(config_file, text, mode);
          add("✅ 配置文件已更新: " + config_file);
          system_entry_sync_log()->info("System sync: updated config file {} for {}", config_file, entry.id);
        } else if (lines.size() == before) {
          add("ℹ️ 配置文件无需更新: " + config_file);
        }
      } catch (const std::exception& e) {
        add(std::string("❌ 配置文件更新失败: ") + e.what());
        system_entry_sync_log()->error("System sync: config file update failed for {}: {}", entry.id, e.what());
      }
    }
  }

  const std::string script = base::json::get_string(meta, "update_script");
  if (!script.empty()) {
    struct stat st {};
    if (::lstat(script.c_str(), &st) != 0) {
      add("⚠️ 脚本不存在: " + script);
    } else if (auto why = unusable_sync_path_blocking(script, options_.data_dir)) {
      add("❌ 脚本不可用: " + script + " (" + *why + ")");
    } else {
      base::process::ProcessOptions run;
      run.argv = {"bash", script};
      std::map<std::string, std::string> env = options_.env;
      env["SYNC_ENTRY_ID"] = entry.id;
      env["SYNC_API_KEY"] = entry.api_key;
      env["SYNC_PROTOCOL"] = entry.protocol;
      env["SYNC_BASE_URL"] = fields["base_url"];
      run.env = std::move(env);
      run.timeout_seconds = options_.script_timeout_seconds;
      base::process::ProcessResult r = base::process::run_blocking(run);
      if (r.spawn_failed) {
        add("❌ 脚本执行异常: " + r.error);
        system_entry_sync_log()->error("System sync: script execution failed for {}: {}", entry.id, r.error);
      } else if (r.timed_out) {
        add("❌ 脚本执行超时: " + script);
      } else if (r.exit_code == 0) {
        std::string out = trimmed_output(r.out);
        add("✅ 脚本执行成功: " + script + (out.empty() ? "" : " (" + out + ")"));
      } else {
        int code = r.exit_code >= 0 ? r.exit_code : -r.term_signal;
        add("❌ 脚本执行失败 (code=" + std::to_string(code) + "): " + trimmed_output(r.err));
      }
    }
  }

  if (lines.empty()) add("ℹ️ 未配置同步方式（metadata 中无 config_file 或 update_script）");
  return bj::object{{"entry_id", entry.id}, {"sync_results", std::move(lines)}};
}

}  // namespace lumaro::core
