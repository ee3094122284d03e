/*
 * Takes a response for the guard's own by its field, or by an https status of 400 or more without
 * fields; 403 then means refused, any other status failed.
 */
#include "app/browser/guard_answer.h"

#include "app/browser/http_message.h"

namespace qel::app::browser {

GuardAnswer guard_answer(const ResponseSeen& response) {
  constexpr std::string_view https = "https:";
  const bool tunnel_answer = response.url.size() >= https.size() &&
                             equal_ignoring_case(response.url.substr(0, https.size()), https) &&
                             !response.has_fields && response.status >= 400;
  if (!response.guard_field && !tunnel_answer) return GuardAnswer::none;
  return response.status == 403 ? GuardAnswer::refused : GuardAnswer::failed;
}

}  // namespace qel::app::browser
