// For test binaries whose code uses base::run_blocking: joins the shared
// worker pool after the last test, so the workers' thread-local state
// (OpenSSL keeps some per thread) is released before the leak check.
// Include it in one test file of the binary.
#pragma once

#include "base/blocking.h"

#include <gtest/gtest.h>

namespace lumaro::fakes {

class WorkerPoolTeardown : public ::testing::Environment {
 public:
  void TearDown() override { base::shutdown_worker_pool_blocking(); }
};

inline ::testing::Environment* const WORKER_POOL_TEARDOWN = ::testing::AddGlobalTestEnvironment(new WorkerPoolTeardown);

}  // namespace lumaro::fakes
