#include "auth/legal_consent.h"

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/resources.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/config.h"
#include "config/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <istream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace lumaro::auth {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

base::Logger legal_consent_log() {
  static const base::Logger l = base::logger("lumaro.auth.legal_consent");
  return l;
}

constexpr std::size_t TERMINAL_EXCERPT_CHARS = 2000;

bool is_nonzero_number(const bj::value* v) {
  if (!v) return false;
  if (v->is_int64()) return v->get_int64() != 0;
  if (v->is_uint64()) return v->get_uint64() != 0;
  if (v->is_double()) return v->get_double() != 0.0 && !std::isnan(v->get_double());
  return false;
}

// Copies the file with its access and modification times, so the migrated
// record still shows when it was made. The copy is owner-only like every
// file of the data directory, whatever the former file's mode.
void copy_with_times(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), from.string());
  std::optional<std::string> content = base::files::read_text_blocking(from);
  if (!content) throw std::runtime_error("cannot read " + from.string());
  base::files::atomic_write_blocking(to, *content, 0600);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
    throw std::system_error(errno, std::generic_category(), to.string());
}

}  // namespace

ConsentContext make_process_context() {
  ConsentContext c;
  c.data_dir = config::data_dir();
  c.package_dir = base::resource_root();
  std::error_code ec;
  c.working_dir = fs::current_path(ec);
  c.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  // isatty() is also false when standard input is closed.
  c.stdin_is_tty = [] { return ::isatty(STDIN_FILENO) == 1; };
  c.web_url = []() -> std::string {
    try {
      return config::get_config()->web_url;
    } catch (const std::exception&) {
      return "";  // the pointer then names the pages by path only
    }
  };
  return c;
}

LegalConsent::LegalConsent(ConsentContext context, ConsentDialog& dialog, const base::Clock& clock)
    : context_(std::move(context)), dialog_(dialog), clock_(clock) {}

fs::path LegalConsent::consent_path() const { return context_.data_dir / CONSENT_FILE_NAME; }

fs::path LegalConsent::legacy_consent_path() const { return context_.package_dir / "data" / CONSENT_FILE_NAME; }

void LegalConsent::migrate_legacy_record() const {
  try {
    fs::path target = consent_path();
    fs::path legacy = legacy_consent_path();
    if (fs::exists(target) || !fs::exists(legacy)) return;
    base::files::ensure_dir_blocking(target.parent_path());
    copy_with_times(legacy, target);
    legal_consent_log()->info("Legal consent migrated: {} → {}", legacy.string(), target.string());
  } catch (const std::exception& e) {
    legal_consent_log()->debug("Legacy consent migration skipped: {}", e.what());
  }
}

bj::object LegalConsent::load_record_blocking() const {
  fs::path path = consent_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  std::optional<std::string> text = base::files::read_text_blocking(path);
  if (!text) {
    legal_consent_log()->warn("Failed to load legal consent: cannot read {}", path.string());
    return {};
  }
  std::optional<bj::object> record = base::json::parse_object(*text);
  if (!record) {
    legal_consent_log()->warn("Failed to load legal consent: {} does not hold a JSON object", path.string());
    return {};
  }
  return std::move(*record);
}

bool LegalConsent::is_eula_accepted_blocking() const {
  bj::object record = load_record_blocking();
  const bj::value* version = record.if_contains("eula_version");
  return version && version->is_string() && version->get_string() == CURRENT_EULA_VERSION &&
         is_nonzero_number(record.if_contains("accepted_at"));
}

void LegalConsent::record_acceptance_blocking(std::string_view locale) {
  try {
    bj::object record = load_record_blocking();
    record["eula_version"] = CURRENT_EULA_VERSION;
    record["accepted_at"] = static_cast<std::int64_t>(std::floor(clock_.now()));
    record["accepted_locale"] = locale;
    base::files::ensure_dir_blocking(context_.data_dir);
    base::files::atomic_write_blocking(consent_path(), base::json::dump_indented(record, 2, /*ensure_ascii=*/false),
                                       0600);
    legal_consent_log()->info("EULA accepted (version={}, locale={})", CURRENT_EULA_VERSION, locale);
  } catch (const std::exception& e) {
    legal_consent_log()->warn("Failed to save legal consent: {}", e.what());
  }
}

bool LegalConsent::ensure_eula_accepted_blocking() {
  migrate_legacy_record();
  if (is_eula_accepted_blocking()) return true;

  auto env_set = [&](const char* name) {
    std::optional<std::string> v = context_.getenv ? context_.getenv(name) : std::nullopt;
    return v && !v->empty();
  };
  if (env_set("KATO_NO_GUI") || env_set("CI")) {
    legal_consent_log()->warn("No GUI environment; assuming EULA accepted");
    record_acceptance_blocking();
    return true;
  }
  // The tray starts the gateway with its standard input discarded; nobody
  // could answer there.
  if (!context_.stdin_is_tty || !context_.stdin_is_tty()) {
    legal_consent_log()->warn("No interactive TTY detected (subprocess / frozen); assuming EULA accepted");
    record_acceptance_blocking();
    return true;
  }

  DialogResult answer = dialog_.ask_blocking(agreement_text_blocking());
  switch (answer.kind) {
    case DialogResult::Kind::accepted: record_acceptance_blocking(); return true;
    case DialogResult::Kind::declined: return false;
    case DialogResult::Kind::unavailable: break;
  }
  legal_consent_log()->warn("GUI consent dialog failed ({}); assuming EULA accepted (no TTY fallback)", answer.error);
  record_acceptance_blocking();
  return true;
}

std::optional<std::string> LegalConsent::agreement_file_text_blocking() const {
  const fs::path candidates[] = {
      context_.package_dir / "build_scripts" / "license.txt",
      context_.package_dir / "installer-resources" / "license.txt",
      context_.package_dir / "LICENSE.txt",
      context_.working_dir / "LICENSE.txt",
  };
  for (const fs::path& p : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
    if (std::optional<std::string> text = base::files::read_text_blocking(p)) return base::utf8::sanitize(*text);
  }
  return std::nullopt;
}

std::string LegalConsent::pointer_text_zh() const {
  std::string web = context_.web_url ? context_.web_url() : "";
  while (!web.empty() && web.back() == '/') web.pop_back();
  return "完整的软件许可协议请访问 " + web + "/terms ，隐私政策请访问 " + web + "/privacy 。";
}

std::string LegalConsent::pointer_text_en() const {
  std::string web = context_.web_url ? context_.web_url() : "";
  while (!web.empty() && web.back() == '/') web.pop_back();
  return "The full license agreement is available at " + web + "/terms and the privacy policy at " + web + "/privacy.";
}

std::string LegalConsent::agreement_text_blocking() const {
  if (std::optional<std::string> text = agreement_file_text_blocking()) return std::move(*text);
  return pointer_text_zh() + "\n\n" + pointer_text_en();
}

bool LegalConsent::ask_in_terminal_blocking(std::istream& in, std::ostream& out) {
  const std::string rule(60, '=');
  std::optional<std::string> text = agreement_file_text_blocking();
  std::string excerpt = text ? std::string(base::utf8::cut(*text, TERMINAL_EXCERPT_CHARS)) : pointer_text_zh();
  out << '\n'
      << rule << '\n'
      << "Ondova 软件许可协议摘要\n"
      << rule << '\n'
      << excerpt << '\n'
      << "...\n"
      << rule << '\n'
      << "您是否同意以上许可协议？[y/N]: " << std::flush;
  std::string line;
  if (!std::getline(in, line)) return false;
  std::string answer = base::text::lower(base::text::strip(line));
  if (answer != "y" && answer != "yes") return false;
  record_acceptance_blocking();
  return true;
}

bool ensure_eula_accepted_blocking(ConsentDialog& dialog) {
  return LegalConsent(make_process_context(), dialog).ensure_eula_accepted_blocking();
}

bool is_eula_accepted_blocking() {
  NoDisplayConsentDialog dialog;
  return LegalConsent(make_process_context(), dialog).is_eula_accepted_blocking();
}

void record_acceptance_blocking(std::string_view locale) {
  NoDisplayConsentDialog dialog;
  LegalConsent(make_process_context(), dialog).record_acceptance_blocking(locale);
}

}  // namespace lumaro::auth
