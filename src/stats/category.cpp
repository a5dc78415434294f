#include "stats/category.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"

namespace lumaro::stats {
namespace bj = boost::json;

namespace {

constexpr BuiltinCategory BUILTINS[] = {
    {"software_engineering", "系统工程", 20, "系统架构、分布式、微服务、CI/CD、DevOps、完整项目搭建",
     "系统架构、分布式、微服务、CI/CD、完整项目搭建等多服务工程问题"},
    {"programming", "编程开发", 30, "代码编写、函数实现、bug修复、脚本、算法、数据结构",
     "代码编写、函数实现、bug修复、脚本、算法、数据结构等编程问题"},
    {"design", "设计", 40, "UI/UX、平面设计、品牌、交互设计、数据可视化",
     "UI/UX、平面设计、品牌、交互设计、数据可视化等设计问题"},
    {"education_k12", "K12教学", 25, "中小学课程、教案、出题、教学策略、知识点讲解、考试辅导",
     "中小学课程、教案、出题、教学策略、知识点讲解等教育问题"},
    {"content_creation", "内容创作", 45, "文章、文案、翻译、脚本、营销内容、社交媒体",
     "文章、文案、翻译、脚本、营销内容等内容创作问题"},
    {"finance", "金融分析", 10, "财务建模、投资分析、风险评估、市场研究、报表分析",
     "财务建模、投资分析、风险评估、市场研究、报表分析等金融问题"},
    {"consulting", "管理咨询", 15, "战略规划、组织变革、商业模式、市场分析、运营优化",
     "战略规划、组织变革、商业模式、市场分析等管理咨询问题"},
    {"legal", "法律", 12, "法规查询、合同审查、案件分析、合规、法律文书",
     "法规查询、合同审查、案件分析、合规、法律文书等法律问题"},
    {"medical", "医学", 8, "疾病分析、治疗方案、医学文献、药物信息、临床推理",
     "疾病分析、治疗方案、医学文献、药物信息、临床推理等医学问题"},
    {"academic_research", "学术研究", 35, "论文写作、文献综述、实验设计、数据分析、学术论证",
     "论文写作、文献综述、实验设计、数据分析等学术研究问题"},
    {"data_science", "数据科学", 28, "数据清洗、统计分析、机器学习、特征工程、模型训练",
     "数据清洗、统计分析、机器学习、特征工程、模型训练等数据科学问题"},
};

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::span<const BuiltinCategory> builtin_categories() { return BUILTINS; }

bj::object Category::to_dict() const {
  bj::object o;
  o["id"] = id;
  o["display_name"] = display_name;
  o["description"] = description;
  o["compact_prompt"] = compact_prompt;
  o["classification_prompt"] = classification_prompt;
  o["model_main"] = model_main;
  o["model_main_provider"] = model_main_provider;
  o["model_backups"] = model_backups;
  o["model_backup"] = model_backup;
  o["main_max_concurrent"] = main_max_concurrent;
  o["backup_max_concurrent"] = backup_max_concurrent;
  o["queue_timeout"] = queue_timeout;
  o["scheduling_mode"] = scheduling_mode;
  o["enabled"] = enabled;
  o["is_builtin"] = is_builtin;
  o["priority"] = priority;
  o["cooldown"] = cooldown;
  o["compress_profile"] = compress_profile;
  o["created_at"] = created_at;
  o["updated_at"] = updated_at;
  return o;
}

std::string md5_hex8(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 digest failed");
  std::string raw(reinterpret_cast<const char*>(digest), length);
  return base::crypto::hex_encode(raw).substr(0, 8);
}

std::string generate_category_id(std::string_view display_name, const base::Clock& clock) {
  if (display_name.empty()) return "cat_" + md5_hex8(base::json::format_double(clock.now()));

  const std::string trimmed(base::text::strip(display_name));
  const std::string lowered = base::text::lower(trimmed);
  std::string cleaned;
  for (unsigned char c : lowered) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    const char out = keep ? static_cast<char>(c) : '_';
    if (out == '_' && !cleaned.empty() && cleaned.back() == '_') continue;
    cleaned += out;
  }
  while (!cleaned.empty() && cleaned.front() == '_') cleaned.erase(cleaned.begin());
  while (!cleaned.empty() && cleaned.back() == '_') cleaned.pop_back();

  const bool starts_with_letter = !cleaned.empty() && cleaned.front() >= 'a' && cleaned.front() <= 'z';
  if (starts_with_letter && is_ascii(trimmed)) return cleaned;
  return "cat_" + md5_hex8(display_name);
}

}  // namespace lumaro::stats
