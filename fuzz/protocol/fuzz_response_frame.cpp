// Arbitrary bytes as the stream a client reads a response from: never a crash, whatever
// decodes round-trips, and its diagnostic rendering is always possible.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/codec.h"
#include "protocol/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel::protocol;
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const auto response = decode_frame<Response>(stream);
  if (!response) return 0;
  (void)render(*response);
  const auto again = decode_response(encode(*response));
  if (!again || !(*again == *response)) std::abort();
  return 0;
}
