// What the tray icon shows for a state: which of the four images, which
// title, and the title as an X11 panel can draw it. The images come from the
// program's resources; a missing one is replaced by a coloured disc drawn
// once into the data folder (the indicator takes files, not pixels).
// Pure functions, apart from load_tray_images_blocking (files). Any thread.
#pragma once

#include "app/app_state.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace lumaro::app {

enum class TrayImage { default_, pending, running, stopped };
inline constexpr std::size_t TRAY_IMAGE_COUNT = 4;

struct TrayImageSpec {
  TrayImage image;
  const char* file;      // in the resources folder
  std::uint32_t colour;  // 0xRRGGBB of the fallback disc
};
const std::array<TrayImageSpec, TRAY_IMAGE_COUNT>& tray_image_specs();

// The first row that holds: start pending, service running, signed in, else.
struct TrayDisplay {
  TrayImage image;
  std::string title;  // before the X11 title rule
};
TrayDisplay display_for(bool start_pending, bool service_running, bool has_session);
TrayDisplay display_for(const AppState& state);

// On Linux a title outside Latin-1 gets the product's Chinese texts and the
// status emoji replaced by ASCII, and any character still outside Latin-1
// becomes "?". Latin-1 titles, and every title elsewhere, stay as they are.
std::string sanitize_x11_title(std::string_view title, bool on_linux = true);

// The image files, one per TrayImage in order: `<resources>/<file>` when it
// exists, else the fallback disc, written as `<fallback_dir>/<file>` when
// not there yet. A disc that cannot be written leaves that entry empty.
using TrayImageFiles = std::array<std::filesystem::path, TRAY_IMAGE_COUNT>;
TrayImageFiles load_tray_images_blocking(const std::filesystem::path& resources,
                                         const std::filesystem::path& fallback_dir);

// The fallback picture as PNG bytes: 64 x 64 RGBA, fully transparent, with a
// disc of `colour` filling the box from (4, 4) to (60, 60).
std::string fallback_disc_png(std::uint32_t colour);

}  // namespace lumaro::app
