/*
 * Turns bytes into a QR code and the code into SVG text. encode_qr copies the library's symbol
 * into a plain square of booleans, so the library's memory is freed on return. qr_svg then scales
 * that square to whole pixels and draws the dark modules as one path over a white ground.
 */
#include "session/qr_svg.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "session/unix_socket.h"

namespace qel::session {

Result<QrModules> encode_qr(std::string_view bytes) {
  // Cleared so that a stale value is not reported when the library fails without setting it;
  // EINVAL stands in then.
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(bytes.size()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return Error{os_message(errno == 0 ? EINVAL : errno)};
  QrModules modules;
  modules.width = static_cast<std::size_t>(code->width);
  modules.dark.resize(modules.width * modules.width);
  // The library keeps other flags in the higher bits of each byte; only the lowest tells dark from
  // light.
  for (std::size_t i = 0; i < modules.dark.size(); ++i) modules.dark[i] = (code->data[i] & 1) != 0;
  return modules;
}

std::string qr_svg(const QrModules& modules) {
  std::size_t span = modules.width + 2 * kQrQuietModules;
  // Rounds up to whole pixels: a width of 21 gives span 29, (720 + 28) / 29 = 25 pixels a module
  // and 725 in all.
  std::size_t module_pixels = (kQrMinimumPixels + span - 1) / span;
  std::size_t pixels = span * module_pixels;
  std::string size = std::to_string(pixels);
  std::string svg =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" +
      size + "\" height=\"" + size + "\" viewBox=\"0 0 " + size + " " + size +
      "\" shape-rendering=\"crispEdges\">\n"
      "<rect width=\"" +
      size + "\" height=\"" + size +
      "\" fill=\"#ffffff\"/>\n"
      "<path fill=\"#000000\" d=\"";
  std::string m = std::to_string(module_pixels);
  // One rectangle per horizontal run of dark modules.
  for (std::size_t row = 0; row < modules.width; ++row) {
    std::size_t column = 0;
    while (column < modules.width) {
      if (!modules.dark[row * modules.width + column]) {
        ++column;
        continue;
      }
      std::size_t run = column;
      while (run < modules.width && modules.dark[row * modules.width + run]) ++run;
      std::size_t x = (column + kQrQuietModules) * module_pixels;
      std::size_t y = (row + kQrQuietModules) * module_pixels;
      std::string w = std::to_string((run - column) * module_pixels);
      // At 25 pixels a module, seven dark modules from row 0, column 0 give "M100
      // 100h175v25h-175z".
      svg += "M" + std::to_string(x) + " " + std::to_string(y) + "h" + w + "v" + m + "h-" + w + "z";
      column = run;
    }
  }
  svg += "\"/>\n</svg>\n";
  return svg;
}

}  // namespace qel::session
