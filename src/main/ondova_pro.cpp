#include "core/desktop_entry.h"
#include "main/tray_mode.h"

int main(int argc, char** argv) {
  // Without arguments this is the tray process.
  if (argc == 1) return lumaro::main::run_tray_mode();
  return lumaro::core::desktop_main(argc, argv);
}
