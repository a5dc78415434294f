// The shared coroutine runner lives in base so that base's own tests can use
// it; the fakes name it too, for tests that already reach for fakes::.
#pragma once

#include "base/run_coro.h"

namespace lumaro::fakes {
using base::run_coro;
}  // namespace lumaro::fakes
