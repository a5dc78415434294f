/*
 * Checks the tray display rules through their public functions. Each state row maps to an image
 * and, after sanitize_x11_title, to a shown title. The X11 title rule rewrites titles outside
 * Latin-1 only on Linux. load_tray_images_blocking draws a fallback disc once for each missing
 * resource image and reuses files that already exist. The shipped resources hold a decodable PNG
 * for every spec. Disc pixels are read back through cairo, which loads a PNG as a 32-bit ARGB
 * image surface.
 */
#include "app/tray_display.h"

#include "base/files.h"
#include "base/resources.h"
#include "base/temp_dir.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace lumaro::app {
namespace {

namespace fs = std::filesystem;

// Rows run from highest priority down. The first case sets all three flags yet must still show
// pending, which proves start_pending wins over running and session.
TEST(TrayDisplay, FirstMatchingRowGivesImageAndTitle) {
  struct Case {
    bool pending, running, session;
    TrayImage image;
    const char* shown;  // after the X11 title rule
  };
  const Case cases[] = {
      {true, true, true, TrayImage::pending, "Lumaro - Starting..."},
      {false, true, true, TrayImage::running, "Lumaro - Running"},
      {false, false, true, TrayImage::default_, "Lumaro - Logged in"},
      {false, false, false, TrayImage::stopped, "Lumaro"},
  };
  for (const auto& c : cases) {
    const TrayDisplay d = display_for(c.pending, c.running, c.session);
    EXPECT_EQ(d.image, c.image) << c.shown;
    // Titles are compared after the X11 rule with its Linux default, so the expected texts stay
    // ASCII.
    EXPECT_EQ(sanitize_x11_title(d.title), c.shown);
  }
}

TEST(TrayDisplay, X11TitleRule) {
  struct Case {
    const char* title;
    bool on_linux;
    const char* shown;
  };
  // The last two cases show that a warning sign becomes ASCII only together with its variation
  // selector. Alone it falls to the general rule and becomes "?".
  const Case cases[] = {
      {"岚舟 - 服务运行中", true, "Lumaro - Running"},
      {"岚舟 - 服务运行中", false, "岚舟 - 服务运行中"},
      {"Café Lumaro", true, "Café Lumaro"},  // Latin-1: unchanged
      {"🟢 服务已停止 🔴🔵🟡", true, "[OK] Stopped [--][--][..]"},
      {"⚠️ ❌ ✅ 🎉 ⏰ ⏳", true, "[!] [X] [OK] [!] [!] [...]"},
      {"é 岚 舟 x", true, "é ? ? x"},  // left over outside Latin-1
      {"⚠ alone", true, "? alone"},    // without the variation selector
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_x11_title(c.title, c.on_linux), c.shown) << c.title;
}

struct Pixel {
  int a, r, g, b;
};

// Rows are stride bytes apart, and each pixel is one native-endian 32-bit word with alpha in the
// top byte. That is why shifts, not byte offsets, give the channels.
Pixel pixel_at(cairo_surface_t* s, int x, int y) {
  const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  std::uint32_t v = reinterpret_cast<const std::uint32_t*>(row)[x];
  return {int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)};
}

TEST(TrayDisplay, MissingImagesBecomeDiscsWrittenOnce) {
  base::TempDir dir("tray-images");
  const fs::path resources = dir / "resources";
  const fs::path fallback = dir / "data" / "tray_icons";
  fs::create_directories(resources);

  // An empty resources folder makes every image fall back. Each of the four files must then land
  // in a fallback folder that did not exist before the call.
  const TrayImageFiles files = load_tray_images_blocking(resources, fallback);
  for (const auto& spec : tray_image_specs()) {
    const fs::path& file = files[static_cast<std::size_t>(spec.image)];
    ASSERT_EQ(file, fallback / spec.file);
    cairo_surface_t* s = cairo_image_surface_create_from_png(file.c_str());
    ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS) << file;
    EXPECT_EQ(cairo_image_surface_get_width(s), 64);
    EXPECT_EQ(cairo_image_surface_get_height(s), 64);
    // Corners and points just outside the disc's box must be fully transparent: x=3 lies left of 4
    // and x=61 lies right of 60.
    for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}, {3, 32}, {61, 32}}) {
      EXPECT_EQ(pixel_at(s, x, y).a, 0) << spec.file << " at " << x << "," << y;
    }
    // Points inside the disc must be opaque and exactly the spec colour, including ones near its
    // left and bottom edges (x=5, y=58).
    for (auto [x, y] : {std::pair{32, 32}, {5, 32}, {32, 58}}) {
      const Pixel p = pixel_at(s, x, y);
      EXPECT_EQ(p.a, 255) << spec.file;
      EXPECT_EQ((p.r << 16) | (p.g << 8) | p.b, static_cast<int>(spec.colour)) << spec.file;
    }
    cairo_surface_destroy(s);
  }

  // Written once: a disc already there is used as it is.
  base::files::atomic_write_blocking(fallback / "icon.png", "kept", 0644);
  // The hand-written "kept" file is not a PNG, yet index 0 returns it and its content is left
  // untouched, so existence alone decides.
  EXPECT_EQ(load_tray_images_blocking(resources, fallback)[0], fallback / "icon.png");
  EXPECT_EQ(base::files::read_text_blocking(fallback / "icon.png"), "kept");
}

TEST(TrayDisplay, ShippedImagesAreUsedWhereTheyExist) {
  base::TempDir dir("tray-images");
  const fs::path resources = dir / "resources";
  fs::create_directories(resources);
  // Any valid PNG serves as a shipped image; a disc of an arbitrary colour is used only as
  // content.
  base::files::atomic_write_blocking(resources / "icon_running.png", fallback_disc_png(0x123456), 0644);

  const TrayImageFiles files = load_tray_images_blocking(resources, dir / "fallback");
  EXPECT_EQ(files[static_cast<std::size_t>(TrayImage::running)], resources / "icon_running.png");
  EXPECT_EQ(files[static_cast<std::size_t>(TrayImage::stopped)], dir / "fallback" / "icon_stopped.png");
  // A shipped image means no fallback is written for that entry, while the other entries still
  // fall back.
  EXPECT_FALSE(fs::exists(dir / "fallback" / "icon_running.png"));
}

// Reads the real resources under resource_root. This fails if any spec names a file that is not
// shipped or is not a decodable PNG.
TEST(TrayDisplay, ShippedResourcesHoldAllFourImages) {
  for (const auto& spec : tray_image_specs()) {
    const fs::path file = base::resource_root() / "resources" / spec.file;
    cairo_surface_t* s = cairo_image_surface_create_from_png(file.c_str());
    EXPECT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS) << file;
    cairo_surface_destroy(s);
  }
}

}  // namespace
}  // namespace lumaro::app
