#pragma once
// Whether a response WebKit hands the pane is the network guard's own answer (guard_answer.h),
// read off its address, status and header fields: for the response decision and for downloads
// that never pass it alike.

#include <webkit/webkit.h>

#include "app/browser/guard_answer.h"

namespace qel::app::browser {

GuardAnswer guard_answer_of(WebKitURIResponse* response);

}  // namespace qel::app::browser
