/*
 * Gathers a response's address, status and header facts into a ResponseSeen and lets guard_answer
 * judge them.
 */
#include "app/browser/pane/guard_response.h"

#include <string>

namespace qel::app::browser {

GuardAnswer guard_answer_of(std::string_view uri, WebKitURIResponse* response) {
  ResponseSeen seen{uri, webkit_uri_response_get_status_code(response)};
  if (SoupMessageHeaders* fields = webkit_uri_response_get_http_headers(response)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, fields);
    const char *name = nullptr, *value = nullptr;
    // One step of the iterator is enough: it returns false at once when there are no fields.
    seen.has_fields = soup_message_headers_iter_next(&iter, &name, &value);
    seen.guard_field = soup_message_headers_get_one(fields, std::string(GUARD_FIELD).c_str()) != nullptr;
  }
  return guard_answer(seen);
}

}  // namespace qel::app::browser
