/*
 * Decides whether a page's dialog may appear and turns its buttons and texts into values, with
 * begin_dialog as the one place here that spends the policy's count.
 */
#include "app/browser/page_dialogs.h"

#include "app/logic/graphemes.h"
#include "app/logic/url.h"

namespace qel::app::browser {

bool begin_dialog(DialogPolicy& policy) {
  // With a limit of 3, counts 0, 1 and 2 pass and become 1, 2 and 3; the fourth call is refused.
  if (policy.blocked || policy.count >= DIALOG_LIMIT) return false;
  ++policy.count;
  return true;
}

bool admit_dialog(const DialogRequest& request, DialogPolicy* selected) {
  if (!request.selection_in_range || !selected) return false;
  if (!request.view_in_window || request.window_busy) return false;
  if (!request.from_selected_live_view) return false;
  if (request.pane_hidden) return false;
  return begin_dialog(*selected);
}

DialogAnswer default_answer(DialogKind) { return {}; }

DialogAnswer answer_for(DialogKind kind, int button, std::string_view entry_text) {
  if (button != 1) return default_answer(kind);
  DialogAnswer answer;
  answer.confirmed = kind == DialogKind::confirm;
  // OK on an empty entry gives an empty string, which differs from the null of a cancelled prompt.
  if (kind == DialogKind::prompt) answer.text = std::string(entry_text);
  return answer;
}

std::string dialog_title(std::string_view page_uri) {
  const auto url = parse_url(page_uri);
  return url && !url->host.empty() ? url->host : "This page";
}

std::string dialog_text(std::string_view message) { return grapheme_prefix(message, DIALOG_MESSAGE_LIMIT); }

}  // namespace qel::app::browser
