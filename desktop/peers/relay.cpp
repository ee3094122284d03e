/*
 * Forwards one request to a paired device and turns each outcome into parsed JSON or a ready HTTP
 * response. An unknown device gives 404, a failed call or unreadable JSON gives 502, and another
 * status goes through `peer_refusal`. The timeout is derived from the body, so that a long poll is
 * not cut off while the peer is still waiting.
 */
#include "desktop/peers/relay.h"

#include <algorithm>
#include <cstdint>

#include "desktop/app.h"
#include "desktop/peers/device_exchange.h"

namespace qel::desktop {
namespace {

constexpr std::chrono::milliseconds BASE_TIMEOUT{5'000};
constexpr std::uint64_t MOST_EXTRA_WAIT_MS = 25'000;

}  // namespace

std::chrono::milliseconds relay_timeout(std::optional<std::string_view> body) {
  // Only a read_frames operation names it; file bodies of megabytes are not parsed again.
  if (!body || body->find("read_frames") == std::string_view::npos) return BASE_TIMEOUT;
  const auto value = nlohmann::json::parse(*body, nullptr, false);
  if (!value.is_object()) return BASE_TIMEOUT;
  const auto type = value.find("type");
  const auto wait = value.find("wait_ms");
  if (type == value.end() || *type != "read_frames" || wait == value.end() ||
      !wait->is_number_unsigned()) {
    return BASE_TIMEOUT;
  }
  // A wait_ms of 10000 gives 15 s; 60000 is capped and gives 30 s. The cap comes before the
  // conversion, so a huge unsigned value cannot overflow the signed millisecond count.
  return BASE_TIMEOUT +
         std::chrono::milliseconds(std::min(wait->get<std::uint64_t>(), MOST_EXTRA_WAIT_MS));
}

HttpResponse peer_refusal(int status, std::string text) {
  // 1xx cannot end a reply; 204 and 304 cannot carry one.
  if (status < 200 || status > 999) return HttpResponse::text(502, std::move(text));
  if (status == 204 || status == 304) return HttpResponse::empty(status);
  return HttpResponse::text(status, std::move(text));
}

Result<nlohmann::json, HttpResponse> relay(const App& app, std::string_view device,
                                           std::string_view method, std::string_view path,
                                           std::optional<std::string_view> body) {
  const devices::Device* found = devices::find(app, device);
  if (found == nullptr) return HttpResponse::text(404, "Unknown device");
  auto reply = devices::call_within(*found, method, path, body, relay_timeout(body));
  if (!reply) return HttpResponse::text(502, "Device unreachable");
  auto& [status, text] = *reply;
  // The peer's status is kept where it can be, but its text is replaced by a fixed sentence.
  if (status != 200) return peer_refusal(status, "Device refused the request");
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return HttpResponse::text(502, "Device sent an invalid reply");
  return value;
}

}  // namespace qel::desktop
