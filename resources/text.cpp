/*
 * Checks and repairs UTF-8 by stepping through the bytes one sequence at a time, with a length of
 * 0 from sequence_length marking a malformed one.
 */
#include "resources/text.h"

#include "protocol/utf8.h"

namespace qel::resources {

bool valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    std::size_t n = protocol::utf8::sequence_length(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    std::size_t n = protocol::utf8::sequence_length(p, end);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // Skips one byte only, so a valid sequence right after it is kept; each skipped byte becomes
      // three.
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

std::string_view last_component(std::string_view path) {
  auto slash = path.rfind('/');
  // "/usr/bin" gives "bin" and "/usr/" gives an empty view; the result points into the caller's
  // bytes.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace qel::resources
