#pragma once
// GET and POST /api/speech: whether local transcription is installed and busy, and the
// transcription of one recording at a time. Every reply is a JSON object with a `state`.

#include <vector>

#include "desktop/http/http.h"

namespace qel::desktop::speech {

HttpResponse ready(App& app, const HttpRequest& request);
HttpResponse transcribe(App& app, const HttpRequest& request);

}  // namespace qel::desktop::speech

namespace qel::desktop {

void add_speech_routes(std::vector<Route>& routes);

}  // namespace qel::desktop
