// The desktop libraries whose own allocations outlive a GTK program (caches
// and singletons kept until exit), as LeakSanitizer suppressions: one
// "leak:<library>" line each. Nothing of ours is named, so our leaks still
// fail a test.
#pragma once

namespace lumaro::fakes {

inline constexpr const char* DESKTOP_LEAK_SUPPRESSIONS =
    "leak:libgtk-3.so\n"
    "leak:libgdk-3.so\n"
    "leak:libglib-2.0.so\n"
    "leak:libgobject-2.0.so\n"
    "leak:libgio-2.0.so\n"
    "leak:libpango\n"
    "leak:libcairo\n"
    "leak:libfontconfig\n"
    "leak:libdbus-1.so\n"
    "leak:libayatana-\n"
    "leak:libdbusmenu\n";

}  // namespace lumaro::fakes
