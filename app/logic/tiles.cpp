#include "app/logic/tiles.h"

#include "app/logic/url.h"
#include "app/logic/workspace_address.h"

namespace qel::app {

bool is_tile_page(std::string_view url, const std::optional<std::string>& origin) {
  if (!is_workspace(url, origin)) return false;
  const auto parsed = parse_url(url);
  // The raw text decides: a lone "?" or "#" is a query or a fragment all the same.
  return parsed && parsed->path == TILE_PATH && !parsed->query && !parsed->fragment &&
         url.find_first_of("?#") == std::string_view::npos;
}

Rect tile_frame(const Rect& main, double width, double height) {
  return Rect{main.x + 40, main.y + main.height - 40 - height, width, height};
}

bool usable_tile_name(std::string_view name) {
  std::size_t scalars = 0;
  for (const unsigned char byte : name)
    if ((byte & 0xC0) != 0x80) ++scalars;  // every scalar has exactly one lead byte
  return scalars <= TILE_NAME_LIMIT;
}

}  // namespace qel::app
