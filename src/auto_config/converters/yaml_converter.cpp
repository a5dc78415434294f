#include "auto_config/converters/yaml_converter.h"

#include "auto_config/converters/file_io.h"
#include "auto_config/converters/json_converter.h"
#include "base/yaml.h"

namespace lumaro::auto_config {

bool write_yaml_blocking(const std::filesystem::path& path, const bj::object& template_, const Variables& variables,
                         bool create_if_missing, const bj::value& default_content) {
  write_config_blocking(
      path, render_yaml(read_config_blocking(path), path, template_, variables, create_if_missing, default_content));
  return true;
}

std::string render_yaml(const std::optional<std::string>& current, const std::filesystem::path& path,
                        const bj::object& template_, const Variables& variables, bool create_if_missing,
                        const bj::value& default_content) {
  const bj::object start = default_content.is_object() ? default_content.get_object() : bj::object();
  bj::value document;
  if (!current) {
    if (!create_if_missing) throw MissingFileError(path);
    converters_logger()->info("创建新配置文件: {}", path.string());
    document = start;
  } else if (is_blank(*current)) {
    document = start;
  } else {
    document = base::yaml::load(*current);
    if (document.is_null()) document = bj::object();
  }
  for (const auto& [dot_path, value] : template_) {
    if (!document.is_object()) throw std::runtime_error("无法在非映射文档上设置 " + std::string(dot_path));
    deep_set(document.get_object(), dot_path, resolve_template(value, variables));
    converters_logger()->debug("设置 {}", std::string(dot_path));
  }
  // The user's own text (comments, layout) stays around the changed keys.
  if (current && !is_blank(*current)) return base::yaml::dump_keeping_layout(*current, document);
  return base::yaml::dump(document);
}

}  // namespace lumaro::auto_config
