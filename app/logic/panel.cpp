/*
 * Pure computation of the panel's address and starting frame from the workspace's home URL and the
 * main window's frame.
 */
#include "app/logic/panel.h"

#include "app/logic/url.h"

namespace qel::app {

std::optional<std::string> panel_url(std::string_view home) {
  const auto url = parse_url(home);
  if (!url) return std::nullopt;
  std::string text = url->scheme + "://";
  if (url->user_info) text += *url->user_info + "@";
  text += url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  if (url->port) text += ":" + std::to_string(*url->port);
  text += "/bridge.html";
  if (url->fragment) text += "#" + *url->fragment;
  return text;
}

Rect default_panel_frame(const Rect& main, double width, double height) {
  // A main frame at (100, 50), 1000 wide, puts a 390 by 600 panel at (710, 10).
  return Rect{main.x + main.width - PANEL_WIDTH, main.y + PANEL_HEIGHT - height, width, height};
}

}  // namespace qel::app
