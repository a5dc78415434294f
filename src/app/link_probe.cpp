// A program built only for its link: the libraries a program without windows
// uses (and, with LUMARO_PROBE_DESKTOP, the desktop library), each reached
// through a function so that the linker takes it in. Never run by the tests;
// they read which shared libraries it loads.
#include "auth/legal_consent.h"
#include "config/paths.h"
#include "core/gateway_client.h"
#include "stats/connection.h"

#ifdef LUMARO_PROBE_DESKTOP
#include "app/gtk_consent_dialog.h"
#endif

int main(int argc, char**) {
  if (argc < 3) return 0;
  bool accepted = lumaro::auth::is_eula_accepted_blocking();
  lumaro::core::notify_main_entry_cache_reload_blocking(0.1);
  auto open = lumaro::stats::open_connection_count_blocking(lumaro::config::data_dir() / "stats.db");
#ifdef LUMARO_PROBE_DESKTOP
  accepted = lumaro::auth::ensure_eula_accepted_blocking(*lumaro::app::make_consent_dialog());
#endif
  return accepted && open == 0 ? 0 : 1;
}
