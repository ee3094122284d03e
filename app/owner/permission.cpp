/*
 * Checks the numbers and JSON around a permission and stores the signed grant. read_preview yields
 * either a complete Preview or nothing, and preview_text words those same values for the owner to
 * approve. export_grant stands apart: it shares no state with them and writes the bytes it is
 * given unchanged.
 */
#include "app/owner/permission.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "app/owner/identifiers.h"

namespace qel::app::owner {

std::optional<std::int64_t> positive_integer(std::string_view text) {
  // from_chars refuses a leading plus, so one is dropped here; "+-5" then parses as -5 and is
  // refused below as not positive.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars takes a "-" itself; anything else but digits after the sign is refused.
  const std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 9223372036854775808 passes the digit check but is one past the 64-bit limit, so from_chars
  // reports an error.
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

std::optional<Preview> read_preview(const nlohmann::json& result) {
  const auto id = result.find("approval_id");
  const auto approval = result.find("approval");
  if (id == result.end() || !id->is_string() || approval == result.end() || !approval->is_object())
    return std::nullopt;
  Preview preview;
  preview.approval_id = id->get<std::string>();
  // The first missing or non-string field discards the whole preview; `verb` is read from the key
  // "class".
  for (auto [key, into] :
       {std::pair{"origin", &preview.origin}, std::pair{"subject", &preview.subject},
        std::pair{"run", &preview.run}, std::pair{"class", &preview.verb}}) {
    const auto found = approval->find(key);
    if (found == approval->end() || !found->is_string()) return std::nullopt;
    *into = found->get<std::string>();
  }
  for (auto [key, into] :
       {std::pair{"lifetime_s", &preview.lifetime_s}, std::pair{"uses", &preview.uses}}) {
    const auto found = approval->find(key);
    if (found == approval->end() || !found->is_number_integer()) return std::nullopt;
    // An unsigned value above INT64_MAX would turn negative in the conversion below.
    if (found->is_number_unsigned() && found->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
    *into = found->get<std::int64_t>();
  }
  return preview;
}

std::string preview_text(const Preview& preview) {
  return "Website: " + preview.origin + "\nPermission: " + preview.verb +
         "\nLifetime: " + std::to_string(preview.lifetime_s) +
         " seconds\nMaximum commands: " + std::to_string(preview.uses) + "\n\nWorkload key:\n" +
         preview.subject + "\n\nRun:\n" + preview.run +
         "\n\nThis permission applies only to the agent's dedicated browser tab.";
}

Result<void> export_grant(const std::filesystem::path& chosen, std::string_view bytes) {
  // Sharing the directory keeps both names on one file system, which rename needs to replace the
  // target in one step.
  const auto temporary = chosen.parent_path() / (".qel-grant-" + random_uuid(UuidCase::upper));
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  bool written = true;
  while (!bytes.empty() && written) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    written = wrote > 0;
    if (written) bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  written = written && ::fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even after a failed
  // write.
  written = ::close(fd) == 0 && written;
  written = written && ::rename(temporary.c_str(), chosen.c_str()) == 0;
  // Saved before unlink, which can overwrite errno.
  const int error = errno;
  ::unlink(temporary.c_str());  // gone already after the rename
  if (!written) return fail(std::strerror(error));
  return {};
}

}  // namespace qel::app::owner
