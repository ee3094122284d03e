// The first byte picks the reader; the rest is its input. Checks the readers' promises:
// an accepted address is loopback with a port and its origin names that port; an accepted
// bridge layout places the pane inside the workspace area.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/logic/address_reader.h"
#include "app/logic/browser_allowed.h"
#include "app/logic/frame.h"
#include "app/logic/pinned_workspace.h"
#include "app/logic/shell.h"
#include "app/logic/url.h"

namespace {

using namespace qel::app;

// Stands in for both interfaces the shell acts through. The queries give fixed answers and nearly
// all actions do nothing; place and open carry the checks, so a bad rectangle or URL aborts at the
// moment the shell asks for it.
struct Quiet : Pane, ShellEffects {
  bool detached() const override { return false; }
  bool in_surface() const override { return true; }
  bool visible() const override { return false; }
  bool holder_active() const override { return false; }
  void dock() override {}
  void add_to_surface() override {}
  void new_tab() override {}
  void select(const std::string&) override {}
  void close(const std::string&) override {}
  void hide() override {}
  // The limits are those surface_size reports, so the two must change together. With x = 700 a
  // width of 100 ends at 800 and passes, while 101 aborts.
  void place(const Rect& r) override {
    if (r.x < 0 || r.y < 0 || r.width < 1 || r.height < 1 || r.x + r.width > 800 || r.y + r.height > 600)
      std::abort();
  }
  void focus_address() override {}
  void reload() override {}
  void open(const std::string& url) override {
    if (!browser_allowed(url)) std::abort();
  }
  nlohmann::json snapshot() const override { return nlohmann::json::array(); }
  std::string title() const override { return ""; }
  void set_title(const std::string&) override {}
  void evaluate_in_main(const std::string&) override {}
  void load(ViewRole, const std::string&) override {}
  void schedule_retry() override {}
  void add_recovery_script() override {}
  void remove_recovery_script() override {}
  void destroy_tile(TileKey) override {}
  void read_tile_name(TileKey) override {}
  void schedule_tile_hide(TileKey) override {}
  void hide_tile(TileKey) override {}
  void toggle_fullscreen() override {}
  void focus_main_view() override {}
  Rect surface_size() const override { return {0, 0, 800, 600}; }
  void create_panel(const std::string&) override {}
  void present_panel() override {}
  void hide_panel() override {}
  void post_window_state(const std::string&) override {}
};

void check_address(const std::optional<WorkspaceAddress>& address) {
  if (!address) return;
  const auto url = parse_url(address->home);
  if (!url || url->host != "127.0.0.1" || !url->port ||
      address->origin != "http://127.0.0.1:" + std::to_string(*url->port))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The size check above keeps size - 1 from wrapping round; a single byte gives an empty input.
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {  // the service's output in chunks cut at every 0x01 byte
      // One reader takes all the chunks of an input, so an address may be split between two feeds.
      AddressReader reader;
      std::size_t start = 0;
      // Equality is let in on purpose: after a trailing 0x01 start equals the size, substr is
      // still valid there, and the reader gets an empty chunk. For "ab" and 0x01, the cut is at 2,
      // start becomes 3, and the second feed is empty.
      while (start <= input.size()) {
        const auto cut = input.find('\x01', start);
        const auto chunk = input.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
        check_address(reader.feed(chunk));
        if (cut == std::string_view::npos) break;
        start = cut + 1;
      }
      break;
    }
    case 1:
      check_address(pinned_workspace_from_text(input));
      break;
    // The result is dropped: this case looks only for crashes while parsing.
    case 2:
      (void)parse_saved_frame(input);
      break;
    case 3:
      (void)browser_allowed(input);
      (void)parse_url(input);
      break;
    default: {
      Quiet quiet;
      // The same object serves as pane and as effects; declared first, it is destroyed after the
      // shell.
      Shell shell(quiet, quiet);
      // Gives the shell a workspace before the message arrives, with the same host and port as the
      // message's source URL. The dereference relies on loopback_workspace accepting this literal.
      shell.workspace_found(*loopback_workspace("http://127.0.0.1:4317/#x"));
      shell.message(ViewRole::main, true, "http://127.0.0.1:4317/", input);
      (void)shell.decide_navigation(input, true);
      break;
    }
  }
  return 0;
}
