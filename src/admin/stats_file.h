#pragma once
// The statistics file read by a dashboard request on a connection of its own.

#include "config/config.h"
#include "stats/stats_store.h"

namespace lumaro::admin {

// Statistics read on a connection of the request's own, closed on every exit.
template <class F>
auto with_stats_file(F work) {
  return [work = std::move(work)] {
    stats::StatsStore store(config::get_config()->stats.db_path, /*run_migrations=*/false);
    struct Closer {
      stats::StatsStore& s;
      ~Closer() { s.close_blocking(); }
    } closer{store};
    store.init_blocking();
    return work(store);
  };
}

}  // namespace lumaro::admin
