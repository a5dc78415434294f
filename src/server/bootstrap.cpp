#include "server/bootstrap.h"

#include <cstdlib>
#include <ctime>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

namespace lumaro::server {
namespace {

base::Logger bootstrap_log() { return base::logger("lumaro.server.bootstrap"); }

}  // namespace

std::optional<std::string> allow_setup_from_env() {
  const char* value = std::getenv(ENV_ALLOW_SETUP);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool closes_setup(std::string_view value) {
  const std::string v = base::text::lower(base::text::strip(value));
  return v == "false" || v == "0" || v == "no" || v == "off";
}

Bootstrap::Bootstrap(std::filesystem::path data_dir, const base::Clock& clock, std::optional<std::string> allow_setup)
    : data_dir_(std::move(data_dir)),
      clock_(clock),
      allow_setup_(std::move(allow_setup)),
      started_(clock.monotonic()) {}

void Bootstrap::init_bootstrap() {
  started_ = clock_.monotonic();
  bootstrap_log()->debug("Bootstrap initialized at {}", clock_.now());
}

bool Bootstrap::is_setup_complete_blocking() const {
  std::error_code ec;
  return std::filesystem::exists(data_dir_ / SETUP_MARKER_FILE, ec);
}

void Bootstrap::mark_setup_complete_blocking() const {
  try {
    base::files::ensure_dir_blocking(data_dir_);
    base::files::create_private_file_blocking(data_dir_ / SETUP_MARKER_FILE);
    bootstrap_log()->info("Setup marked as complete");
  } catch (const std::exception& e) {
    bootstrap_log()->debug("Failed to mark setup complete: {}", e.what());
  }
}

bool Bootstrap::is_setup_available_blocking() const {
  if (is_setup_complete_blocking()) return false;
  if (allow_setup_ && closes_setup(*allow_setup_)) return false;
  return get_setup_window_remaining() >= 0;
}

double Bootstrap::get_setup_window_remaining() const {
  return SETUP_WINDOW_SECONDS - (clock_.monotonic() - started_.load());
}

std::string Bootstrap::window_end_text() const {
  const std::tm end = clock_.local_time(clock_.now() + get_setup_window_remaining());
  char text[16];
  std::strftime(text, sizeof text, "%H:%M", &end);
  return text;
}

}  // namespace lumaro::server
