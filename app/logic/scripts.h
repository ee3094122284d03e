#pragma once
// The fixed texts the application evaluates in the workspace pages. A JSON text goes between
// the two halves of a split script; nothing else is ever inserted.

#include <string_view>

namespace qel::app::scripts {

inline constexpr std::string_view SHOW_BROWSER = "window.qelBrowser?.show()";
inline constexpr std::string_view HIDE_BROWSER = "window.qelBrowser?.hide()";
inline constexpr std::string_view NEW_TAB = "window.qelBrowser?.newTab()";
inline constexpr std::string_view RELOAD_VIEW =
    "if (typeof window.qelReloadView === 'function') { void window.qelReloadView(); }";
inline constexpr std::string_view RECEIVE_BEFORE = "window.qelBrowser?.receive(";
inline constexpr std::string_view RECEIVE_AFTER = ")";
inline constexpr std::string_view DROP_BEFORE = "window.qelDropFiles&&window.qelDropFiles(";
inline constexpr std::string_view DROP_AFTER = ")";
inline constexpr std::string_view POPOUT_CLOSE_BEFORE =
    "window.dispatchEvent(new CustomEvent('qel-popout-close',{detail:";
inline constexpr std::string_view POPOUT_CLOSE_AFTER = "}))";
// Keys typed into a window before its page took them: {"keys": [...], "lost": count}.
inline constexpr std::string_view TYPED_AHEAD_BEFORE =
    "window.qelTypedAhead&&window.qelTypedAhead(";
inline constexpr std::string_view TYPED_AHEAD_AFTER = ")";
inline constexpr std::string_view WINDOW_NAME = "window.name";
inline constexpr std::string_view RECOVER_POPOUTS = "window.qelRecoverPopouts=true";

}  // namespace qel::app::scripts
