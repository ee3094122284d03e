#pragma once
// The check the browser pane makes before it throws a page away (putting its tab to sleep, or
// reloading it): a fixed probe evaluated in the page, the first of its answer and a time-out,
// and the rule that says which tabs the memory saver considers at all. Every doubt keeps the
// page: an error, an unexpected result or silence count as unsaved input.

#include <functional>
#include <optional>
#include <string_view>

namespace qel::app::browser {

// The probe runs in a script world of its own, where a page cannot redefine the properties it
// reads.
inline constexpr std::string_view PROBE_WORLD = "qel-browser-probe";
inline constexpr double PROBE_TIME_OUT_SECONDS = 0.3;

// True when the top-level document holds input the user has not submitted: a form field that
// differs from its default, or focus in editable content.
extern const std::string_view DRAFT_PROBE_SCRIPT;
// True when a `video` or `audio` element of the document plays (neither paused nor ended).
extern const std::string_view MEDIA_PROBE_SCRIPT;

// What a script evaluation gave back.
struct ProbeResult {
  enum class Kind { Error, Boolean, Other } kind = Kind::Other;
  bool value = false;
};

// Runs `script` in the page; the handler gets the result (once).
using Evaluate = std::function<void(std::string_view script, std::function<void(ProbeResult)> handler)>;
// Calls the function after that many seconds on the main loop; the returned function cancels it.
using After = std::function<std::function<void()>(double seconds, std::function<void()> fire)>;

// Calls `answer` exactly once with the script's result, or with none when `timeout` passes
// first; whichever comes second is ignored. All of it runs on the main loop.
void first_answer(std::string_view script, double timeout, const After& after, const Evaluate& evaluate,
                  std::function<void(std::optional<ProbeResult>)> answer);

// The draft guard: `completion(true)` when the page may be discarded, which only a Boolean
// false from the probe gives.
void may_sleep(double timeout, const After& after, const Evaluate& evaluate, std::function<void(bool)> completion);

// Whether the memory saver may consider a tab: never the selected tab or one kept awake; under
// memory pressure every other one; otherwise one untouched for more than 120 s that was hidden
// for at least 600 s or sits among more than six awake tabs.
bool eligible(bool selected, bool keep_awake, double hidden_for, double untouched_for, bool pressure, long live_count);

}  // namespace qel::app::browser
