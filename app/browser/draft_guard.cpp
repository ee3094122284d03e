/*
 * Asks a page whether it can be discarded and sets a time limit on the reply. `may_sleep` runs the
 * draft probe through `first_answer`, where the timer and the script handler share one `Race` and
 * the first of them delivers the result. `eligible` is a separate rule that works on the tab's
 * state alone and runs no script.
 */
#include "app/browser/draft_guard.h"

#include <memory>
#include <utility>

namespace qel::app::browser {

// A select differs when an option's selection differs from its default flag, where a single
// select without any default option is expected to show its first one.
const std::string_view DRAFT_PROBE_SCRIPT =
    "(()=>{const d=document;"
    "for(const e of d.querySelectorAll('input,textarea,select')){"
    "if(e.localName==='select'){const o=Array.from(e.options),x=o.some(p=>p.defaultSelected);"
    "if(o.some((p,i)=>p.selected!==(p.defaultSelected||(!x&&!e.multiple&&i===0))))return true}"
    "else if(e.localName==='input'&&(e.type==='checkbox'||e.type==='radio')){if(e.checked!==e.defaultChecked)return true}"
    "else if(e.localName==='input'&&e.type==='file'){if(e.files&&e.files.length>0)return true}"
    "else if(e.value!==e.defaultValue)return true}"
    "const f=d.activeElement;"
    "return!!(f&&f.closest('[contenteditable]:not([contenteditable=\"false\"])'))})()";

const std::string_view MEDIA_PROBE_SCRIPT =
    "Array.from(document.querySelectorAll('video,audio')).some(m=>!m.paused&&!m.ended)";

namespace {

// Held by shared pointer from both callbacks, so it outlives the `first_answer` call and is there
// for whichever comes late.
struct Race {
  bool answered = false;
  std::function<void()> cancel_timer;
  std::function<void(std::optional<ProbeResult>)> answer;

  void finish(std::optional<ProbeResult> result) {
    if (answered) return;
    answered = true;
    // The callback is moved out before it runs, so the race no longer holds what it captured, and
    // `answered` is already set should it lead back here.
    auto done = std::move(answer);
    answer = nullptr;
    done(result);
  }
};

}  // namespace

void first_answer(std::string_view script, double timeout, const After& after, const Evaluate& evaluate,
                  std::function<void(std::optional<ProbeResult>)> answer) {
  auto race = std::make_shared<Race>();
  race->answer = std::move(answer);
  // The timer is set up before the script starts, so `cancel_timer` is in place even if `evaluate`
  // answers immediately.
  race->cancel_timer = after(timeout, [race] { race->finish(std::nullopt); });
  evaluate(script, [race](ProbeResult result) {
    if (race->answered) return;
    if (auto cancel = std::move(race->cancel_timer)) cancel();
    race->cancel_timer = nullptr;
    race->finish(result);
  });
}

void may_sleep(double timeout, const After& after, const Evaluate& evaluate, std::function<void(bool)> completion) {
  first_answer(DRAFT_PROBE_SCRIPT, timeout, after, evaluate,
               [completion = std::move(completion)](std::optional<ProbeResult> result) {
                 // The kind must be tested as well, because `value` defaults to false and an error
                 // would otherwise read as a page without drafts.
                 completion(result && result->kind == ProbeResult::Kind::Boolean && !result->value);
               });
}

bool eligible(bool selected, bool keep_awake, double hidden_for, double untouched_for, bool pressure, long live_count) {
  if (selected || keep_awake) return false;
  if (pressure) return true;
  // With 7 live tabs, one untouched for 121 s and hidden for 10 s qualifies; at exactly 120 s it
  // does not.
  return untouched_for > 120 && (hidden_for >= 600 || live_count > 6);
}

}  // namespace qel::app::browser
