// Arbitrary bytes as the stream a keeper reads a request from: never a crash, and whatever
// decodes encodes to a text that decodes to the same request.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/codec.h"
#include "protocol/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel::protocol;
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const auto request = decode_frame<Request>(stream);
  if (!request) return 0;
  (void)validate(*request);
  const auto again = decode_request(encode(*request));
  if (!again || !(*again == *request)) std::abort();
  return 0;
}
