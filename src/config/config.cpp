// Building AppConfig from the merged mapping and the environment, and the
// model-to-provider resolution every request asks for.
#include "config/config.h"

#include "config/config_internal.h"

#include "base/json_truth.h"
#include "base/text.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace lumaro::config {
namespace {

const std::string EMPTY;
const std::vector<BackupEntry> NO_BACKUPS;
const std::vector<double> NO_COOLDOWNS;

// Names compare as Python's str.lower() leaves them.
std::string lower(std::string_view s) { return base::text::lower(s); }

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// A section or key holding YAML null counts as absent.
const bj::value* member(const bj::object* o, std::string_view key) {
  if (!o) return nullptr;
  auto it = o->find(key);
  if (it == o->end() || it->value().is_null()) return nullptr;
  return &it->value();
}

const bj::object* section(const bj::object& root, std::string_view key) {
  const bj::value* v = member(&root, key);
  if (!v) return nullptr;
  if (!v->is_object()) throw ConfigError("configuration section '" + std::string(key) + "' is not a mapping");
  return &v->get_object();
}

std::string text_of(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string: return std::string(v.get_string());
    case bj::kind::int64: return std::to_string(v.get_int64());
    case bj::kind::uint64: return std::to_string(v.get_uint64());
    case bj::kind::double_: return base_format_double(v.get_double());
    case bj::kind::bool_: return v.get_bool() ? "True" : "False";
    default: return "";
  }
}

std::string text(const bj::object* o, std::string_view key, std::string fallback = "") {
  const bj::value* v = member(o, key);
  return v ? text_of(*v) : fallback;
}

bool flag(const bj::object* o, std::string_view key, bool fallback) {
  const bj::value* v = member(o, key);
  return v ? base::json::is_truthy(*v) : fallback;
}

double number_of(const bj::value& v, std::string_view what) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  if (v.is_string()) {
    try {
      std::size_t used = 0;
      std::string s(v.get_string());
      double d = std::stod(s, &used);
      if (used == s.size()) return d;
    } catch (const std::exception&) {
    }
  }
  throw ConfigError("configuration value '" + std::string(what) + "' is not a number");
}

double number(const bj::object* o, std::string_view key, double fallback) {
  const bj::value* v = member(o, key);
  return v ? number_of(*v, key) : fallback;
}

int integer(const bj::object* o, std::string_view key, int fallback) {
  const bj::value* v = member(o, key);
  if (!v) return fallback;
  if (v->is_string()) return parse_port(v->get_string(), key);
  return static_cast<int>(number_of(*v, key));
}

void apply_server(AppConfig& c, const bj::object* s) {
  if (auto v = env("LU_HOST")) c.server.host = *v;
  else c.server.host = text(s, "host", c.server.host);
  if (auto v = env("LU_PORT")) c.server.port = parse_port(*v, "LU_PORT");
  else if (const bj::value* p = member(s, "port")) {
    if (p->is_string()) c.server.port = parse_port(p->get_string(), "server.port");
    else if (p->is_int64() || p->is_uint64()) c.server.port = static_cast<int>(p->to_number<std::int64_t>());
    else if (p->is_double() && std::floor(p->get_double()) == p->get_double())
      c.server.port = static_cast<int>(p->get_double());
    else throw ConfigError("server.port is not an integer");
  }
  c.server.tls_enabled = flag(s, "tls_enabled", c.server.tls_enabled);
  c.server.tls_cert_path = text(s, "tls_cert_path");
  c.server.tls_key_path = text(s, "tls_key_path");
}

void apply_volcano(AppConfig& c, const bj::object* s) {
  auto pick = [&](const char* var, std::string_view key) {
    if (auto v = env(var)) return *v;
    return text(s, key);
  };
  c.volcano.api_key = pick("ANTHROPIC_API_KEY", "api_key");
  c.volcano.anthropic_url = pick("VOLCANO_ANTHROPIC_URL", "anthropic_url");
  c.volcano.openai_url = pick("VOLCANO_OPENAI_URL", "openai_url");
  c.volcano.responses_url = pick("VOLCANO_RESPONSES_URL", "responses_url");
}

void apply_models(AppConfig& c, const bj::object* s) {
  auto& m = c.models;
  m.classifier = lower(text(s, "classifier", m.classifier));
  m.flash = lower(text(s, "flash", m.flash));
  m.pro = lower(text(s, "pro", m.pro));
  m.medium = lower(text(s, "medium"));
  struct Role {
    const char* name;
    std::string* provider;
    std::vector<BackupEntry>* backups;
    std::string* backup;
  };
  Role roles[] = {{"classifier", &m.classifier_provider, &m.classifier_backups, &m.classifier_backup},
                  {"flash", &m.flash_provider, &m.flash_backups, &m.flash_backup},
                  {"medium", &m.medium_provider, &m.medium_backups, &m.medium_backup},
                  {"pro", &m.pro_provider, &m.pro_backups, &m.pro_backup}};
  for (auto& r : roles) {
    std::string role(r.name);
    *r.provider = lower(text(s, role + "_provider"));
    r.backups->clear();
    if (const bj::value* list = member(s, role + "_backups"); list && list->is_array())
      for (const auto& item : list->get_array())
        if (base::json::is_truthy(item)) r.backups->push_back(ModelsConfig::parse_backup_entry(item));
    *r.backup = lower(text(s, role + "_backup"));
    bool has_list_key = s && s->contains(role + "_backups");
    if (!r.backup->empty() && r.backups->empty() && !has_list_key) r.backups->push_back(BackupEntry{"", *r.backup});
  }
}

void apply_providers(AppConfig& c, const bj::object* s) { c.providers = s ? Providers::from_json(*s) : Providers{}; }

void apply_concurrency(AppConfig& c, const bj::object* s) {
  auto& k = c.concurrency;
  if (const bj::value* pm = member(s, "per_model"); pm && pm->is_object() && !pm->get_object().empty()) {
    OrderedMap<int> m;
    for (const auto& kv : pm->get_object()) m.set(lower(kv.key()), static_cast<int>(number_of(kv.value(), kv.key())));
    k.per_model = std::move(m);
  }
  if (const bj::value* qt = member(s, "queue_timeout"); qt && qt->is_object() && !qt->get_object().empty()) {
    OrderedMap<double> m;
    for (const auto& kv : qt->get_object()) m.set(std::string(kv.key()), number_of(kv.value(), kv.key()));
    k.queue_timeout = std::move(m);
  }
  k.queue_max_size = integer(s, "queue_max_size", k.queue_max_size);
  struct Role {
    const char* name;
    std::vector<double>* list;
    double* first;
  };
  Role roles[] = {{"classifier", &k.classifier_backup_cooldowns, &k.classifier_backup_cooldown},
                  {"flash", &k.flash_backup_cooldowns, &k.flash_backup_cooldown},
                  {"medium", &k.medium_backup_cooldowns, &k.medium_backup_cooldown},
                  {"pro", &k.pro_backup_cooldowns, &k.pro_backup_cooldown}};
  for (auto& r : roles) {
    std::string role(r.name);
    const bj::value* list = member(s, role + "_backup_cooldowns");
    if (list && list->is_array() && !list->get_array().empty()) {
      r.list->clear();
      for (const auto& v : list->get_array()) r.list->push_back(number_of(v, role + "_backup_cooldowns"));
    } else {
      *r.list = {number(s, role + "_backup_cooldown", 600)};
    }
    *r.first = r.list->empty() ? 600 : r.list->front();
  }
  if (const bj::value* sm = member(s, "scheduling_mode"); sm && sm->is_object())
    for (const auto& kv : sm->get_object()) k.scheduling_mode.set(std::string(kv.key()), text_of(kv.value()));
}

}  // namespace

int parse_port(std::string_view raw, std::string_view what) {
  // Python's int(): surrounding white space and one sign allowed, digits only.
  std::string_view s = base::text::strip(raw);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 9)
    throw ConfigError(std::string(what) + " is not an integer: '" + std::string(raw) + "'");
  int value = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') throw ConfigError(std::string(what) + " is not an integer: '" + std::string(raw) + "'");
    value = value * 10 + (ch - '0');
  }
  return neg ? -value : value;
}

std::shared_ptr<AppConfig> build_config(const bj::object& root, const std::filesystem::path& data_dir) {
  auto c = std::make_shared<AppConfig>();
  apply_server(*c, section(root, "server"));
  apply_volcano(*c, section(root, "volcano"));
  apply_models(*c, section(root, "models"));
  apply_providers(*c, section(root, "providers"));
  apply_concurrency(*c, section(root, "concurrency"));

  const bj::object* stats = section(root, "stats");
  c->stats.db_path = text(stats, "db_path");
  if (c->stats.db_path.empty()) c->stats.db_path = (data_dir / "stats.db").string();
  c->stats.latency_sample_window = integer(stats, "latency_sample_window", c->stats.latency_sample_window);

  const bj::object* comp = section(root, "compress");
  c->compress.backend = text(comp, "backend", c->compress.backend);
  c->compress.device = text(comp, "device", c->compress.device);
  c->compress.image_compress = flag(comp, "image_compress", c->compress.image_compress);
  c->compress.local_memory = flag(comp, "local_memory", c->compress.local_memory);
  c->compress.length_prediction = flag(comp, "length_prediction", c->compress.length_prediction);

  const bj::object* llm = section(root, "local_llm");
  c->local_llm.orvex_base_url = text(llm, "orvex_base_url", c->local_llm.orvex_base_url);
  c->local_llm.hub_url = text(llm, "hub_url", c->local_llm.hub_url);
  c->local_llm.mirror_url = text(llm, "mirror_url", c->local_llm.mirror_url);
  c->local_llm.runner_project = text(llm, "runner_project", c->local_llm.runner_project);

  const bj::object* log = section(root, "logging");
  c->logging.level = text(log, "level", c->logging.level);
  c->logging.file = text(log, "file");
  if (c->logging.file.empty()) c->logging.file = (data_dir / "server.log").string();

  if (auto v = env("LU_REGISTRY_URL")) c->registry_url = *v;
  else c->registry_url = text(&root, "registry_url", DEFAULT_REGISTRY_URL);
  if (auto v = env("LU_WEB_URL")) c->web_url = *v;
  else if (auto k = env("KATO_WEB_URL")) c->web_url = *k;
  else {
    c->web_url = text(&root, "web_url");
    if (c->web_url.empty()) c->web_url = c->registry_url;
  }
  if (auto v = env("LU_SERVICE_TOKEN")) c->service_token = *v;
  else c->service_token = text(&root, "service_token");
  return c;
}

// ---- ModelsConfig ---------------------------------------------------------

const std::string& ModelsConfig::main_model(std::string_view role) const {
  if (role == "classifier") return classifier;
  if (role == "flash") return flash;
  if (role == "medium") return medium;
  if (role == "pro") return pro;
  return EMPTY;
}

const std::string& ModelsConfig::role_provider(std::string_view role) const {
  if (role == "classifier") return classifier_provider;
  if (role == "flash") return flash_provider;
  if (role == "medium") return medium_provider;
  if (role == "pro") return pro_provider;
  return EMPTY;
}

const std::vector<BackupEntry>& ModelsConfig::backups(std::string_view role) const {
  if (role == "classifier") return classifier_backups;
  if (role == "flash") return flash_backups;
  if (role == "medium") return medium_backups;
  if (role == "pro") return pro_backups;
  return NO_BACKUPS;
}

const std::string& ModelsConfig::single_backup(std::string_view role) const {
  if (role == "classifier") return classifier_backup;
  if (role == "flash") return flash_backup;
  if (role == "medium") return medium_backup;
  if (role == "pro") return pro_backup;
  return EMPTY;
}

BackupEntry ModelsConfig::parse_backup_entry(const bj::value& raw) {
  if (raw.is_object()) {
    const auto& o = raw.get_object();
    return {lower(text(&o, "provider")), lower(text(&o, "model"))};
  }
  if (raw.is_string()) return {"", lower(raw.get_string())};
  return {};
}

std::string ModelsConfig::get_model_name(const bj::value& raw) {
  if (raw.is_object()) return lower(text(&raw.get_object(), "model"));
  if (raw.is_string()) return lower(raw.get_string());
  return "";
}

std::string ModelsConfig::get_provider_name(const bj::value& raw) {
  if (raw.is_object()) return lower(text(&raw.get_object(), "provider"));
  return "";
}

// ---- ConcurrencyConfig ----------------------------------------------------

double ConcurrencyConfig::get_queue_timeout(std::string_view label) const {
  if (const double* t = queue_timeout.find(label)) return *t;
  return label == "medium" ? 600 : 300;
}

std::string ConcurrencyConfig::get_scheduling_mode(std::string_view role) const {
  if (const std::string* m = scheduling_mode.find(role)) return *m;
  return "failover";
}

int ConcurrencyConfig::get_max_concurrent(std::string_view model, std::string_view provider) const {
  if (!provider.empty()) {
    std::string key = std::string(provider) + "::" + std::string(model);
    if (const int* n = per_model.find(key)) return *n;
  }
  if (const int* n = per_model.find(model)) return *n;
  return 2;
}

const std::vector<double>& ConcurrencyConfig::backup_cooldowns(std::string_view role) const {
  if (role == "classifier") return classifier_backup_cooldowns;
  if (role == "flash") return flash_backup_cooldowns;
  if (role == "medium") return medium_backup_cooldowns;
  if (role == "pro") return pro_backup_cooldowns;
  return NO_COOLDOWNS;
}

double ConcurrencyConfig::backup_cooldown(std::string_view role) const {
  const auto& list = backup_cooldowns(role);
  return list.empty() ? 600 : list.front();
}

// ---- Providers -----------------------------------------------------------

namespace {

// Provider names are stored lower-cased; most callers already pass them so,
// and lowering is skipped for those.
bool needs_lowering(std::string_view name) {
  for (unsigned char ch : name)
    if ((ch >= 'A' && ch <= 'Z') || ch >= 0x80) return true;
  return false;
}

bj::object lowered_names(const bj::object& entry) {
  bj::object out = entry;
  if (auto it = out.find("models"); it != out.end() && it->value().is_array()) {
    bj::array lowered;
    for (const auto& m : it->value().get_array())
      lowered.push_back(m.is_string() ? bj::value(lower(m.get_string())) : m);
    it->value() = std::move(lowered);
  }
  if (auto it = out.find("model_capabilities"); it != out.end() && it->value().is_object()) {
    bj::object lowered;
    for (const auto& cap : it->value().get_object()) lowered[lower(cap.key())] = cap.value();
    it->value() = std::move(lowered);
  }
  return out;
}

}  // namespace

ProviderConfig ProviderConfig::from_json(std::string_view name, const bj::value& entry) {
  ProviderConfig p;
  p.name = lower(name);
  if (entry.is_null()) return p;
  if (!entry.is_object()) throw ConfigError("provider '" + std::string(name) + "' is not a mapping");
  p.raw = lowered_names(entry.get_object());
  const bj::object* o = &p.raw;
  p.openai_url = text(o, "openai_url");
  p.anthropic_url = text(o, "anthropic_url");
  p.responses_url = text(o, "responses_url");
  p.api_key = text(o, "api_key");
  p.protocol = text(o, "protocol");
  p.local_llm_label = text(o, "local_llm_label");
  if (const bj::value* v = member(o, "local_llm")) p.local_llm = v->is_bool() && v->get_bool();
  if (const bj::value* v = member(o, "models"); v && v->is_array())
    for (const auto& m : v->get_array())
      if (m.is_string()) p.models.emplace_back(m.get_string());
  if (const bj::value* v = member(o, "model_capabilities"); v && v->is_object()) p.model_capabilities = v->get_object();
  if (const bj::value* v = member(o, "time_control"); v && v->is_object()) p.time_control = v->get_object();
  return p;
}

bool ProviderConfig::lists(std::string_view model) const {
  for (const auto& m : models)
    if (m == model) return true;
  return false;
}

const bj::object* ProviderConfig::capabilities_of(std::string_view model) const {
  const bj::value* m = member(&model_capabilities, model);
  return m && m->is_object() ? &m->get_object() : nullptr;
}

Providers Providers::from_json(const bj::object& section) {
  Providers out;
  for (const auto& kv : section) out.set(kv.key(), kv.value());
  return out;
}

const ProviderConfig* Providers::find(std::string_view name) const {
  std::string lowered;
  if (needs_lowering(name)) {
    lowered = lower(name);
    name = lowered;
  }
  for (const auto& p : items_)
    if (p.name == name) return &p;
  return nullptr;
}

void Providers::set(std::string_view name, const bj::value& entry) {
  ProviderConfig p = ProviderConfig::from_json(name, entry);
  for (auto& existing : items_)
    if (existing.name == p.name) {
      existing = std::move(p);
      return;
    }
  items_.push_back(std::move(p));
}

// ---- Resolution -----------------------------------------------------------

std::string AppConfig::main_provider_for_model(std::string_view model_lower) const {
  for (const char* role : ROLES) {
    if (lower(models.main_model(role)) == model_lower && !models.role_provider(role).empty())
      return models.role_provider(role);
  }
  return "";
}

std::string AppConfig::backup_provider_for_model(std::string_view model_lower) const {
  for (const char* role : ROLES)
    for (const auto& b : models.backups(role))
      if (b.model == model_lower) return b.provider;
  return "";
}

bool AppConfig::serves_model(std::string_view model) const {
  const std::string name = lower(model);
  for (const auto& p : providers) {
    const bool reachable = !p.anthropic_url.empty() || !p.openai_url.empty() || !p.responses_url.empty();
    if (reachable && p.lists(name)) return true;
  }
  return !volcano.anthropic_url.empty() || !volcano.openai_url.empty() || !volcano.responses_url.empty();
}

std::vector<UnservedModel> AppConfig::unserved_main_models() const {
  std::vector<UnservedModel> out;
  for (const char* role : ROLES) {
    const std::string& model = models.main_model(role);
    if (!model.empty() && !serves_model(model)) out.push_back({role, model});
  }
  return out;
}

std::string unserved_main_model_message(std::string_view model) {
  return "主模型 " + std::string(model) + " 不在任何已配置的 Provider 中：在 设置 → 主模型与备用模型 中选择";
}

const ProviderConfig* AppConfig::get_provider_for_model(std::string_view model,
                                                        std::string_view preferred_provider) const {
  std::string name = lower(model);
  if (name.empty()) return nullptr;
  auto serving = [&](std::string_view provider) -> const ProviderConfig* {
    const ProviderConfig* p = providers.find(provider);
    return p && p->lists(name) ? p : nullptr;
  };
  if (!preferred_provider.empty())
    if (auto* p = serving(preferred_provider)) return p;
  for (const char* role : ROLES) {
    if (lower(models.main_model(role)) == name && !models.role_provider(role).empty()) {
      if (auto* p = serving(models.role_provider(role))) return p;
      break;
    }
  }
  bool backup_decided = false;
  for (const char* role : ROLES) {
    for (const auto& b : models.backups(role)) {
      if (b.model != name) continue;
      backup_decided = true;
      if (!b.provider.empty())
        if (auto* p = serving(b.provider)) return p;
      break;
    }
    if (backup_decided) break;
  }
  for (const auto& p : providers)
    if (p.lists(name)) return &p;
  return nullptr;
}

std::string AppConfig::get_provider_name(std::string_view model, std::string_view preferred_provider) const {
  const ProviderConfig* p = get_provider_for_model(model, preferred_provider);
  return p ? p->name : "";
}

std::vector<std::string> AppConfig::get_all_providers_for_model(std::string_view model) const {
  std::vector<std::string> out;
  std::string name = lower(model);
  for (const auto& p : providers)
    if (p.lists(name)) out.push_back(p.name);
  return out;
}

std::string AppConfig::get_model_url(std::string_view model, std::string_view protocol,
                                     std::string_view preferred_provider) const {
  // A provider's key goes to that provider's URLs only: a provider without a
  // URL for the protocol gives none, never the volcano section's.
  if (const ProviderConfig* p = get_provider_for_model(model, preferred_provider)) {
    return protocol == "anthropic" ? p->anthropic_url : protocol == "responses" ? p->responses_url : p->openai_url;
  }
  if (protocol == "anthropic") return volcano.anthropic_url;
  if (protocol == "responses") return volcano.responses_url;
  return volcano.openai_url;
}

std::string AppConfig::get_downstream_protocol(std::string_view model, std::string_view preferred_provider) const {
  if (const ProviderConfig* p = get_provider_for_model(model, preferred_provider)) {
    if (!p->anthropic_url.empty()) return "anthropic";
    if (!p->openai_url.empty()) return "openai";
    if (p->protocol == "anthropic" || p->protocol == "openai") return p->protocol;
  }
  return volcano.anthropic_url.empty() ? "openai" : "anthropic";
}

std::string AppConfig::get_model_api_key(std::string_view model, std::string_view preferred_provider) const {
  // The volcano key goes with the volcano URLs only (see get_model_url).
  if (const ProviderConfig* p = get_provider_for_model(model, preferred_provider)) return p->api_key;
  return volcano.api_key;
}

namespace {

// The provider whose capability entry decides for a model, compared as written.
const ProviderConfig* deciding_provider(const Providers& providers, std::string_view model,
                                        std::string_view preferred) {
  if (!preferred.empty()) {
    const ProviderConfig* p = providers.find(preferred);
    if (p && p->lists(model)) return p;
  }
  for (const auto& p : providers)
    if (p.lists(model)) return &p;
  return nullptr;
}

}  // namespace

int AppConfig::modality_support(std::string_view model, std::string_view modality,
                                std::string_view preferred_provider) const {
  const ProviderConfig* p = deciding_provider(providers, model, preferred_provider);
  const bj::object* caps = p ? p->capabilities_of(model) : nullptr;
  if (!caps) return MODALITY_UNKNOWN;
  return flag(caps, modality, false) ? MODALITY_CONFIRMED : MODALITY_UNSUPPORTED;
}

bool AppConfig::supports_modality(std::string_view model, std::string_view modality,
                                  std::string_view preferred_provider) const {
  return modality_support(model, modality, preferred_provider) == MODALITY_CONFIRMED;
}

ModelCapabilities AppConfig::get_model_capabilities(std::string_view model, std::string_view preferred_provider) const {
  ModelCapabilities out;
  const ProviderConfig* p = deciding_provider(providers, model, preferred_provider);
  const bj::object* caps = p ? p->capabilities_of(model) : nullptr;
  out.image = flag(caps, "image", false);
  out.audio = flag(caps, "audio", false);
  out.video = flag(caps, "video", false);
  out.document = flag(caps, "document", false);
  return out;
}

}  // namespace lumaro::config
