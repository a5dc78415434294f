// The user's acceptance of the end-user agreement, kept in
// `legal_consent.json` in the data directory so that it survives
// reinstallation. The gateway asks ensure_eula_accepted_blocking() once, first thing
// at start-up, and does not serve when it answers false.
// LegalConsent borrows its dialog and clock and reads the outside world only
// through ConsentContext; it runs on the calling thread (a dialog blocks it).
#pragma once

#include "auth/consent_dialog.h"
#include "base/clock.h"

#include <boost/json.hpp>

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace lumaro::auth {

inline constexpr const char* CURRENT_EULA_VERSION = "1.0";
inline constexpr const char* CONSENT_FILE_NAME = "legal_consent.json";

// What the consent reads from the machine; make_process_context() fills it
// from the real process.
struct ConsentContext {
  std::filesystem::path data_dir;
  // The folder that holds the installed program's resources (the source root
  // when running from a source tree): older versions kept the record in its
  // `data` folder, and the agreement text ships there.
  std::filesystem::path package_dir;
  std::filesystem::path working_dir;
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<bool()> stdin_is_tty;
  // The web platform's base address, for the pointer to the online terms;
  // asked only when no agreement file ships.
  std::function<std::string()> web_url;
};

ConsentContext make_process_context();

class LegalConsent {
 public:
  LegalConsent(ConsentContext context, ConsentDialog& dialog, const base::Clock& clock = base::system_clock());

  // True when the agreement is accepted: on record already, recorded now,
  // or assumed where nobody can be asked. False only when the user declined.
  bool ensure_eula_accepted_blocking();

  // The record holds the current version and a non-zero acceptance time.
  bool is_eula_accepted_blocking() const;

  // Writes the acceptance, keeping other keys of the record. A write failure
  // is logged, never thrown: the question simply comes again next start.
  void record_acceptance_blocking(std::string_view locale = "zh");

  // The question on a terminal, for front ends without windows. Reads one
  // answer line; "y" or "yes" records the acceptance.
  bool ask_in_terminal_blocking(std::istream& in, std::ostream& out);

  // The record; empty when missing or unreadable (the latter logged).
  boost::json::object load_record_blocking() const;

  // The first agreement file that exists, UTF-8 with bad bytes replaced.
  std::optional<std::string> agreement_file_text_blocking() const;
  // What the dialog shows: the agreement file, or a pointer to the terms
  // and privacy pages of the web platform in Chinese and English.
  std::string agreement_text_blocking() const;

  std::filesystem::path consent_path() const;
  std::filesystem::path legacy_consent_path() const;

 private:
  void migrate_legacy_record() const;
  std::string pointer_text_zh() const;
  std::string pointer_text_en() const;

  ConsentContext context_;
  ConsentDialog& dialog_;
  const base::Clock& clock_;
};

// The process's consent. `dialog` is what the program can show; the root
// injects it (a desktop window, or NoDisplayConsentDialog without one).
bool ensure_eula_accepted_blocking(ConsentDialog& dialog);
// These two never ask, so they need no dialog.
bool is_eula_accepted_blocking();
void record_acceptance_blocking(std::string_view locale = "zh");

}  // namespace lumaro::auth
