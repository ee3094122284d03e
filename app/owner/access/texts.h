/*
 * Holds user-visible wording as compile-time views over string literals, so several source files
 * can include it and share one definition without allocation or start-up work. The views stay
 * valid for the whole run, because literals do. Longer texts are split into adjacent literals that
 * the compiler joins with nothing between them, so each break needs a space at the end of the
 * earlier piece. Nothing here picks a text: the code that shows one must choose it to match the
 * current state.
 */
#pragma once
// What the Access window says: status lines, placeholders and form texts.

#include <string_view>

namespace qel::app::owner::access {

inline constexpr std::string_view WINDOW_TITLE = "Access — QEL Terminal";
// The ellipsis is one character but three bytes in UTF-8. This text shows 15 characters while its
// size() is 17, so neither widths nor cuts may be based on the byte count.
inline constexpr std::string_view TEXT_LOADING = "Loading access…";
// The two minutes are plain words, not derived from a constant. The owner channel waits 150
// seconds for a reply, 30 more than the user is told, and its TEXT_WAITING names two minutes as
// well. Keep all three in step when one changes.
inline constexpr std::string_view TEXT_CONFIRMING =
    "Confirming access… If the system requests owner verification, complete it within two "
    "minutes.";
inline constexpr std::string_view TEXT_PAUSING = "Pausing access…";
inline constexpr std::string_view TEXT_ENDING = "Ending access…";
inline constexpr std::string_view TEXT_CHECKING = "Checking the sites, abilities and time you chose…";
inline constexpr std::string_view TEXT_DISMISSING = "Dismissing this request…";
inline constexpr std::string_view TEXT_REFRESHING = "Refreshing access…";
inline constexpr std::string_view TEXT_FINISHING = "Finishing the current refresh…";
inline constexpr std::string_view TEXT_NOT_AVAILABLE =
    "Access sessions are not available from this owner helper yet.";
inline constexpr std::string_view TEXT_CHOOSE = "Choose what is shared and for how long.";

inline constexpr std::string_view TEXT_MODE_UNAVAILABLE =
    "This approval mode is not available. Refresh and review the request.";
inline constexpr std::string_view TEXT_ABILITIES_CHANGED =
    "Available abilities changed. Review the request again.";
inline constexpr std::string_view TEXT_CHOOSE_SCOPE = "Choose at least one website and one ability.";
inline constexpr std::string_view TEXT_END_OUT_OF_RANGE =
    "Choose an end time within the requested duration.";
inline constexpr std::string_view TEXT_SCOPE_CHANGED =
    "This request changed. Review its updated scope before allowing access.";
inline constexpr std::string_view TEXT_SESSION_INCOMPLETE =
    "Session details are incomplete. Refresh before changing access.";

inline constexpr std::string_view TEXT_PLACEHOLDER_TITLE = "Access requests";
inline constexpr std::string_view TEXT_PLACEHOLDER_LEAD =
    "Approve a request once. Work continues within the sites, abilities and time you choose.";
inline constexpr std::string_view TEXT_PLACEHOLDER_BODY =
    "Requests appear here when a connected workload asks for access. You can pause or end an "
    "active session at any time.";
inline constexpr std::string_view TEXT_NO_REQUESTS = "Nothing needs your approval.";
inline constexpr std::string_view TEXT_NO_SESSIONS = "No active access sessions.";

inline constexpr std::string_view TEXT_STRICT =
    "Require fingerprint or password for approvals and renewals";
inline constexpr std::string_view TEXT_BACKGROUND = "Continue approved work when this computer locks";
// This text and the next state opposite behaviour on locking, so the choice must follow the
// setting in force.
inline constexpr std::string_view TEXT_BACKGROUND_CONTINUES =
    "Approved work can continue while your computer is locked. Use Pause or End access to stop it.";
inline constexpr std::string_view TEXT_BACKGROUND_PAUSES =
    "Approved work pauses while your computer is locked.";
inline constexpr std::string_view TEXT_BACKGROUND_UNAVAILABLE =
    "Background behavior is unavailable. Access cannot be approved yet.";
inline constexpr std::string_view TEXT_STANDARD_NOTE =
    "Standard: approve once for this session. QEL may verify you with your fingerprint or password "
    "first. More access requires a new approval; this access ends on time.";
inline constexpr std::string_view TEXT_NEEDS_APPROVAL =
    "This session requires your approval before more work can continue.";

}  // namespace qel::app::owner::access
