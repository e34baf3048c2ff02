// Build-time generator of the window icon: decodes a 32 x 32 PNG and writes it as the raw RGBA
// image (4,096 bytes, rows top to bottom) that the window is given.
//
// usage: palv_fw_icon_gen PNG OUT.cpp

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: palv_fw_icon_gen PNG OUT.cpp\n";
    return 2;
  }
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(argv[1], &error);
  if (loaded == nullptr) {
    std::cerr << argv[1] << ": " << (error ? error->message : "cannot be read") << "\n";
    return 1;
  }
  constexpr int side = 32;
  if (gdk_pixbuf_get_width(loaded) != side || gdk_pixbuf_get_height(loaded) != side) {
    std::cerr << argv[1] << ": the window icon must be " << side << " x " << side << "\n";
    return 1;
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);

  std::ofstream out(argv[2]);
  out << "// Generated from " << argv[1] << ". Do not edit.\n"
      << "#include <cstdint>\n#include <span>\n\n"
      << "namespace palv::fw {\n\n"
      << "std::span<const std::uint8_t> generated_window_icon() {\n"
      << "  static constexpr std::uint8_t rgba[" << side * side * 4 << "] = {";
  for (int y = 0; y < side; ++y) {
    out << "\n   ";
    for (int x = 0; x < side * 4; ++x) out << ' ' << static_cast<int>(pixels[y * stride + x]) << ',';
  }
  out << "\n  };\n  return rgba;\n}\n\n}  // namespace palv::fw\n";
  g_object_unref(rgba);
  if (!out) {
    std::cerr << "cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
