// A test that needs other processes runs its own test binary again, as a
// process of its own that runs only the cases a filter selects. fork()
// alone would copy a process that has threads (the log writer's, at least)
// into one that has none: the copy waits forever on a lock one of them held
// at that moment, and the test hangs.
#pragma once

#include <future>
#include <map>
#include <string>

#include "base/process.h"

namespace lumaro::fakes {

// Starts this binary with `--gtest_filter=<filter>` and this process's
// environment plus `env`; the result comes when it ends (killed past
// `timeout_seconds`). The cases it runs read what they need from `env`,
// and skip themselves where it is not set (the binary run as a whole).
std::future<base::process::ProcessResult> start_own_cases(const std::string& filter,
                                                          const std::map<std::string, std::string>& env,
                                                          double timeout_seconds = 120);

}  // namespace lumaro::fakes
