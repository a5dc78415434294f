// One step of a composition root's shutdown: every step runs even when an
// earlier one failed, and a failure is logged with the part being stopped.
#pragma once

#include "base/log.h"

#include <exception>

namespace lumaro::main {

template <class F>
void shutdown_step(const base::Logger& log, const char* what, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log->error("Shutdown step failed ({}): {}", what, e.what());
  }
}

}  // namespace lumaro::main
