/*
 * Walks the tabs in list order and starts, for each eligible one, a chain of two questions whose
 * answers may come later. An Attempt keeps the touch time and view number from the start of the
 * chain, and still_candidate compares them with the tab's current ones after each answer.
 */
#include "app/browser/memory_saver.h"

#include <limits>
#include <vector>

#include "app/browser/draft_guard.h"

namespace qel::app::browser {
namespace {

double seconds_since(TimePoint then, TimePoint now) {
  // A tab never touched was touched in the distant past.
  if (then == TimePoint::min()) return std::numeric_limits<double>::infinity();
  return std::chrono::duration<double>(now - then).count();
}

}  // namespace

void MemorySaver::pass(bool pressure, TimePoint now) {
  if (!enabled) return;
  // An answer given at once can put a tab to sleep inside the loop, so the ids are copied and each
  // tab and the awake count are read afresh.
  std::vector<std::string> order;
  for (const auto& tab : tabs_.tabs()) order.push_back(tab.id);
  for (const auto& id : order) {
    const Tab* tab = tabs_.find(id);
    if (!tab || !tab->awake) continue;
    long live = 0;
    for (const auto& other : tabs_.tabs()) live += other.awake ? 1 : 0;
    const Tab* selected = tabs_.selected();
    if (!eligible(selected && selected->id == id, tab->keep_awake, seconds_since(tab->hidden_at, now),
                  seconds_since(tab->interacted_at, now), pressure, live))
      continue;
    if (host_.inspectable(id)) continue;
    Attempt attempt{id, tab->interacted_at, host_.view_serial(id)};
    // The weak pointer is tested first, so an answer after the saver's end never touches `this`.
    host_.ask_draft_guard(id, [this, life = std::weak_ptr<int>(life_), attempt](bool may_discard) {
      if (!life.lock() || !may_discard || !still_candidate(attempt)) return;
      host_.ask_media(attempt.id, [this, life, attempt](bool playing) {
        if (life.lock()) media_answered(attempt, playing);
      });
    });
  }
}

void MemorySaver::media_answered(const Attempt& attempt, bool playing) {
  if (!still_candidate(attempt) || playing) return;
  host_.put_to_sleep(attempt.id);
}

bool MemorySaver::still_candidate(const Attempt& attempt) {
  const Tab* tab = tabs_.find(attempt.id);
  const Tab* selected = tabs_.selected();
  if (!tab || !selected || selected->id == attempt.id) return false;
  if (tab->keep_awake || host_.inspectable(attempt.id)) return false;
  // Without the zero test, a tab with no view at both moments would pass as unchanged.
  return tab->interacted_at == attempt.interacted_at && attempt.view != 0 &&
         host_.view_serial(attempt.id) == attempt.view;
}

}  // namespace qel::app::browser
