#pragma once
// Whether a response WebKit hands the pane is the network guard's own answer (guard_answer.h),
// read off its address, status and header fields: for the response decision and for downloads
// that never pass it alike.

#include <webkit/webkit.h>

#include <string_view>

#include "app/browser/guard_answer.h"

namespace qel::app::browser {

// `uri` is the response's address as the caller read it: a second webkit_uri_response_get_uri
// frees the text the first one returned.
GuardAnswer guard_answer_of(std::string_view uri, WebKitURIResponse* response);

}  // namespace qel::app::browser
