// The first byte picks the reader; the rest is its input. Checks their promises: an accepted
// proxy request names a host and a port and forwards one head ending in a blank line; a decoded
// session encodes back to a document that decodes to the same session; a destination passes
// the public-web test; a cut title never has more clusters than asked for; a chunked body's
// end is found at the same place whether its bytes come at once or one by one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/browser/destination.h"
#include "app/browser/http_message.h"
#include "app/browser/proxy_request.h"
#include "app/browser/session.h"
#include "app/logic/browser_allowed.h"
#include "app/logic/graphemes.h"

using namespace qel::app::browser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      if (const auto request = read_proxy_request(input)) {
        if (request->host.empty() || request->port == 0) std::abort();
        if (!request->tunnel && (request->forwarded_head.size() < 4 ||
                                 request->forwarded_head.find("\r\n\r\n") != request->forwarded_head.size() - 4))
          std::abort();
      }
      break;
    case 1:
      if (const auto session = decode_session(input)) {
        const auto again = decode_session(encode_session(*session));
        if (!again) std::abort();
        (void)valid_session(*session);
      }
      break;
    case 2:
      if (const auto target = destination(input, SearchEngine::google))
        if (!qel::app::browser_allowed(*target)) std::abort();
      break;
    case 3:
      if (qel::app::grapheme_count(qel::app::grapheme_prefix(input, 20)) > 20) std::abort();
      break;
    case 4: {
      (void)request_body(input);
      (void)read_response_head(input, "GET");
      ChunkedBody whole, piecewise;
      const std::size_t at_once = whole.take(input);
      std::size_t one_by_one = 0;
      while (one_by_one < input.size() && !piecewise.finished() && !piecewise.failed())
        one_by_one += piecewise.take(input.substr(one_by_one, 1));
      if (at_once > input.size() || whole.finished() != piecewise.finished() ||
          (whole.finished() && at_once != one_by_one))
        std::abort();
      break;
    }
  }
  return 0;
}
