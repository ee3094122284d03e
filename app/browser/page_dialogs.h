#pragma once
// Page dialogs (alert, confirm, prompt) without widgets: which ones the pane admits, what a
// page gets when one is refused, and what the alert says. A tab shows at most three dialogs
// between two resets of its policy, and only while it is the one the person is looking at.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/browser/tabs.h"

namespace qel::app::browser {

inline constexpr std::string_view STATUS_DIALOG_BLOCKED =
    "Page dialog blocked. Use Browser options to allow dialogs again.";
inline constexpr std::string_view STATUS_DIALOGS_ENABLED = "Page dialogs enabled";
inline constexpr std::string_view DIALOG_SUPPRESSION_TITLE = "Block more dialogs from this page";
inline constexpr int DIALOG_LIMIT = 3;
inline constexpr std::size_t DIALOG_MESSAGE_LIMIT = 4000;  // grapheme clusters

enum class DialogKind { alert, confirm, prompt };

// What the pane knows when a page asks for a dialog, in the order the admission checks it.
struct DialogRequest {
  bool selection_in_range = false;  // the pane's selected index names a tab
  bool view_in_window = false;      // the asking web view is in a window ...
  bool window_busy = false;         // ... that shows no dialog of the pane already
  bool from_selected_live_view = false;
  bool pane_hidden = false;
};

// Counts one dialog against the policy: false when it is blocked or three were shown already.
bool begin_dialog(DialogPolicy& policy);

// Admits a dialog from the selected tab whose policy is `selected` (none when the selection
// is out of range): every check of the request in order, then the policy's count goes up.
// A refused dialog leaves the count as it was.
bool admit_dialog(const DialogRequest& request, DialogPolicy* selected);

// A page's answer: confirm's choice and prompt's text (none = the page's null).
struct DialogAnswer {
  bool confirmed = false;
  std::optional<std::string> text;

  bool operator==(const DialogAnswer&) const = default;
};

// The answer of a refused or unshowable dialog: alert simply returns, confirm is false,
// prompt is null.
DialogAnswer default_answer(DialogKind kind);

// The answer to the dialog's buttons: the first ("Cancel", also Escape and closing) gives the
// default answer; the second ("OK") confirms, and gives a prompt the entry's text.
DialogAnswer answer_for(DialogKind kind, int button, std::string_view entry_text);

// The alert's message: the page's host, or "This page" without one.
std::string dialog_title(std::string_view page_uri);
// The alert's informative text: the page's message cut to its first 4,000 grapheme clusters.
std::string dialog_text(std::string_view message);

}  // namespace qel::app::browser
