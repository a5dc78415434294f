/*
 * Chooses the tray's image and title from the app state, rewrites titles into Latin-1 text for X11
 * on Linux, and supplies the tray's image files. display_for picks one of four images by
 * precedence: a pending start first, then a running service, then a session, and otherwise
 * stopped. load_tray_images_blocking takes each image from the resources directory when present.
 * Otherwise it writes a coloured disc PNG, drawn by fallback_disc_png, into the fallback directory
 * and reuses that file on later calls. tray_image_specs is the table linking each image slot to
 * its file name and disc colour.
 */
#include "app/tray_display.h"

#include "base/files.h"
#include "base/log.h"
#include "base/utf8.h"

#include <cairo.h>

#include <stdexcept>
#include <system_error>
#include <utility>

namespace lumaro::app {

namespace fs = std::filesystem;

namespace {

base::Logger tray_display_log() { return base::logger("lumaro.app.tray"); }

// The disc spans 4 to 60 on the 64-pixel canvas, giving centre 32, radius 28 and a 4-pixel margin
// on each side.
constexpr int DISC_SIZE = 64;
constexpr double DISC_FROM = 4.0;
constexpr double DISC_TO = 60.0;

// Applied in this order; the longer status texts before the words in them.
constexpr std::pair<std::string_view, std::string_view> X11_REPLACEMENTS[] = {
    {"岚舟", "Lumaro"},
    {"服务启动中...", "Starting..."},
    {"服务运行中", "Running"},
    {"已登录", "Logged in"},
    {"服务已停止", "Stopped"},
    {"⏳", "[...]"},
    {"🟢", "[OK]"},
    {"🔴", "[--]"},
    {"🔵", "[--]"},
    {"🟡", "[..]"},
    {"⚠️", "[!]"},
    {"❌", "[X]"},
    {"✅", "[OK]"},
    {"🎉", "[!]"},
    {"⏰", "[!]"},
};

// Returns true when every code point is at most 0xFF, which includes empty text.
bool is_latin1(std::string_view text) {
  for (char32_t cp : base::utf8::code_points(text)) {
    if (cp > 0xFF) return false;
  }
  return true;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // cannot loop.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Cairo's PNG write callback appends each chunk to the std::string passed as closure and always
// reports success.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

const std::array<TrayImageSpec, TRAY_IMAGE_COUNT>& tray_image_specs() {
  static const std::array<TrayImageSpec, TRAY_IMAGE_COUNT> specs{{
      {TrayImage::default_, "icon.png", 0x3b82f6},
      {TrayImage::pending, "icon_pending.png", 0xeab308},
      {TrayImage::running, "icon_running.png", 0x22c55e},
      {TrayImage::stopped, "icon_stopped.png", 0xef4444},
  }};
  return specs;
}

// For example, a running service with a pending start still shows the pending image.
TrayDisplay display_for(bool start_pending, bool service_running, bool has_session) {
  if (start_pending) return {TrayImage::pending, "岚舟 - 服务启动中..."};
  if (service_running) return {TrayImage::running, "岚舟 - 服务运行中"};
  if (has_session) return {TrayImage::default_, "岚舟 - 已登录"};
  return {TrayImage::stopped, "岚舟"};
}

TrayDisplay display_for(const AppState& state) {
  return display_for(state.start_pending(), state.service_running(), state.has_session());
}

// Off Linux, or for text that is already Latin-1, the title is returned unchanged. Otherwise the
// table's replacements run first and any remaining code point above 0xFF becomes '?'. For example,
// "岚舟 - 服务运行中" becomes "Lumaro - Running".
std::string sanitize_x11_title(std::string_view title, bool on_linux) {
  if (!on_linux || is_latin1(title)) return std::string(title);
  std::string text(title);
  for (const auto& [from, to] : X11_REPLACEMENTS) replace_all(text, from, to);
  std::string out;
  for (char32_t cp : base::utf8::code_points(text)) {
    if (cp > 0xFF) {
      out += '?';
    } else {
      base::utf8::append(out, cp);
    }
  }
  return out;
}

std::string fallback_disc_png(std::uint32_t colour) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, DISC_SIZE, DISC_SIZE);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgba(cr, ((colour >> 16) & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0, (colour & 0xFF) / 255.0,
                        1.0);
  const double centre = (DISC_FROM + DISC_TO) / 2;
  cairo_arc(cr, centre, centre, (DISC_TO - DISC_FROM) / 2, 0, 2 * 3.14159265358979323846);
  cairo_fill(cr);
  cairo_destroy(cr);
  std::string png;
  // The surface is destroyed before any throw, so a failed encode does not leak it.
  const cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_png, &png);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(cairo_status_to_string(status));
  return png;
}

TrayImageFiles load_tray_images_blocking(const fs::path& resources, const fs::path& fallback_dir) {
  TrayImageFiles files;
  for (const auto& spec : tray_image_specs()) {
    // Each slot is indexed by the enum value, so the result's order follows TrayImage and not the
    // table's order.
    auto& file = files[static_cast<std::size_t>(spec.image)];
    std::error_code ec;
    // Filesystem errors land in ec and count as the file being absent.
    if (fs::is_regular_file(resources / spec.file, ec)) {
      file = resources / spec.file;
      continue;
    }
    const fs::path disc = fallback_dir / spec.file;
    try {
      if (!fs::is_regular_file(disc, ec)) {
        fs::create_directories(fallback_dir);
        base::files::atomic_write_blocking(disc, fallback_disc_png(spec.colour), 0644);
      }
      file = disc;
    } catch (const std::exception& e) {
      tray_display_log()->warn("Cannot write the fallback tray image {}: {}", disc.string(), e.what());
    }
  }
  return files;
}

}  // namespace lumaro::app
