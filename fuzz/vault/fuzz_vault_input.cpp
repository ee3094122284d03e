// The first byte picks the reader: the vault document (what a sealed file opens to) or the
// vault route's body. Never a crash; a document that reads is written back and reads again to
// the same secrets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/vault/contents.h"
#include "desktop/vault/vault_routes.h"

using namespace qel::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 2) {
    case 0: {
      auto contents = vault::parse_contents(text);
      if (!contents) break;
      std::string written;
      try {
        written = vault::serialize_contents(*contents);
      } catch (const std::exception&) {
        break;  // a value that is not UTF-8 text cannot be written; save refuses it
      }
      auto again = vault::parse_contents(written);
      if (!again || again->secrets != contents->secrets) std::abort();
      break;
    }
    case 1: {
      auto body = nlohmann::json::parse(text, nullptr, false);
      if (body.is_discarded()) break;
      auto request = decode_vault_request(body);
      (void)request;
      break;
    }
  }
  return 0;
}
