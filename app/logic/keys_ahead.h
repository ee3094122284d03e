#pragma once
// Keys typed into a workspace window before its page can take them. From the window's first
// showing, while its view has no page ready for keys (none loaded yet, a load under way, a page
// whose process has just ended, a page whose scripts have not run yet), its keys are held here
// in the order typed; once the page asks for them they are handed to it together, and the page
// gives them to its focused terminal when that can take them, or shows that they were not sent.
// A terminal keeps what is typed ahead: without this the keys went to a view with no page and
// the rest of a line ran as another command. (A finished load does not tell: the toolkit
// reports it while the page's scripts may still wait for their files.)
// Pure: the window layer turns key and load events into calls and evaluates the script.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::app {

// A key as the page names it (KeyboardEvent.key): its text, or "Enter", "ArrowUp", "F5", ...;
// or a paste, whose text the page sends as the terminal sends a paste.
struct TypedKey {
  std::string key;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;
  std::optional<std::string> paste = std::nullopt;
};

// A key press as the toolkit reports it: the key's name ("Return", "a", "Page_Up"), the
// character it types in UTF-8 ("" for none) and the modifiers held.
struct KeyPress {
  std::string_view name;
  std::string_view text;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;
};

// The key as the page names it, or nothing for a key that types nothing into a terminal: a
// modifier alone, a dead key, or one of the application's own Ctrl+Shift commands.
std::optional<TypedKey> typed_key(const KeyPress& press);

// At most this many keys are held; past it every held key is dropped, never a part of them,
// and the page is told how many were not sent. The page keeps the same count, so that what it
// writes fits one input of the terminal (16,384 bytes, a key being at most 8).
inline constexpr std::size_t KEYS_AHEAD_LIMIT = 2048;

// Why held keys were lost, all of them: more were typed than are kept, or the clipboard gave
// no text for a paste among them, or did not answer in time.
enum class KeysLost { too_many, no_text, no_answer };

class KeysAhead {
 public:
  // True while the view has no page to take the key: the key is kept, in order, and must not
  // reach the view.
  bool typed(const TypedKey& key);
  // A load of the view began, or its page's process ended: keys are held from now on.
  void page_loading() {
    holding_ = true;
    asked_ = false;
  }
  // The page is ready for keys: the script that hands every held key to it (nothing when none
  // were typed); keys go to the page from now on. While a paste among them waits for its text,
  // nothing yet: they are held on, and handed over once the text is there (pasted).
  std::optional<std::string> page_asks();
  bool holding() const { return holding_; }

  // A paste into the view while it holds: its place among the keys is kept until its text
  // comes (the clipboard answers later). A number for `pasted`, or nothing when the view does
  // not hold (the paste is the page's own).
  std::optional<std::uint64_t> paste_begins();
  // The text of that paste, or nothing when the clipboard gave none (`why`): then every held key
  // is lost with it, never a part, and the page is told why. The hand-over script when the page
  // has asked meanwhile.
  std::optional<std::string> pasted(std::uint64_t paste, std::optional<std::string> text,
                                    KeysLost why = KeysLost::no_text);

 private:
  std::string hand_over();
  void lose_all(KeysLost why);

  bool holding_ = true;
  bool asked_ = false;  // the page asked while a paste waited for its text
  std::vector<TypedKey> keys_;
  std::size_t lost_ = 0;               // keys typed past the limit, with every key held before them
  KeysLost why_ = KeysLost::too_many;  // of the first loss
  std::uint64_t pastes_ = 0;
  std::vector<std::pair<std::uint64_t, std::size_t>> waiting_;  // paste number, place in keys_
};

}  // namespace qel::app
