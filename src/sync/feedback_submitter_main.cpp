// Submits `count` feedback items into the queue of `data dir`, with no
// platform configured (each is queued at once), as a second process would.
// Usage: feedback_submitter <data dir> <count>
#include "sync/feedback.h"

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  lumaro::sync::FeedbackOptions options;
  options.data_dir = argv[1];
  options.config = [] { return std::make_shared<const lumaro::config::AppConfig>(); };
  lumaro::sync::Feedback feedback(options);
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    auto answer = feedback.submit_blocking({{"title", "child " + std::to_string(i)}, {"content", "x"}});
    if (answer["status"] != "queued") return 1;
  }
  return 0;
}
