// Arbitrary bytes as what a person's terminal sends to an attach, split at any point: never a
// crash; once the input goes quiet nothing but a paste is left waiting; what a key sends reads back
// as keys that send the same bytes, in either cursor-key mode; a mouse report goes only to a
// session that asked for reports, as one whole report.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "session/keys.h"
#include "session/mouse_reports.h"
#include "session/terminal_modes.h"

namespace {

using namespace qel::session;

std::vector<std::uint8_t> resent(const std::vector<std::uint8_t>& sent, CursorKeys mode) {
  KeyDecoder decoder;
  decoder.feed(std::string_view(reinterpret_cast<const char*>(sent.data()), sent.size()));
  std::vector<std::uint8_t> again;
  while (auto event = decoder.next(true)) {
    auto* key = std::get_if<KeyPress>(&*event);
    if (key == nullptr) std::abort();
    auto bytes = encode_key(*key, mode);
    again.insert(again.end(), bytes.begin(), bytes.end());
  }
  return again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int asked = data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t split = data[0] % (bytes.size() + 1);

  TerminalModes modes;
  const char* const requests[] = {"",
                                  "\x1b[?1000h",
                                  "\x1b[?1002h\x1b[?1006h",
                                  "\x1b[?9h",
                                  "\x1b[?1003h\x1b[?1015h",
                                  "\x1b[?1000h\x1b[?1005h"};
  modes.follow(requests[asked % 6]);
  MouseRequest request = mouse_request(modes);
  MouseForwarder forwarder;

  KeyDecoder decoder;
  auto drain = [&](bool quiet) {
    while (auto event = decoder.next(quiet)) {
      if (auto* key = std::get_if<KeyPress>(&*event)) {
        for (CursorKeys mode : {CursorKeys::normal, CursorKeys::application}) {
          auto sent = encode_key(*key, mode);
          if (resent(sent, mode) != sent) std::abort();
        }
      } else if (auto* report = std::get_if<MouseReport>(&*event)) {
        auto sent = forwarder.forward(*report, request, 240, 100);
        if (sent.empty()) continue;
        if (request.tracking == MouseTracking::none) std::abort();
        // A classic report's bytes may also read as UTF-8 characters (cells past column 161
        // or row 95), so it is not read back.
        if (request.encoding == MouseEncoding::classic) continue;
        std::string_view text(reinterpret_cast<const char*>(sent.data()), sent.size());
        auto scanned = scan_mouse_report(text);
        if (scanned.scan != MouseScan::complete || scanned.length != text.size()) std::abort();
      }
    }
  };
  decoder.feed(bytes.substr(0, split));
  drain(false);
  decoder.feed(bytes.substr(split));
  drain(false);
  drain(true);
  // Only a paste waits for its end mark however long the input is quiet.
  if (decoder.has_pending() && bytes.find("\x1b[200~") == std::string_view::npos) std::abort();
  return 0;
}
