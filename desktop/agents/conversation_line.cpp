/*
 * Picks the shown members out of one JSON line while the scanner walks it. The scanner reports
 * keys, values, opens and closes to a visitor, which keeps a stack of where each open container
 * lies and stores a string only when its place and last key are wanted. Later duplicates overwrite
 * earlier ones, including when the later value has another type. The result is handed out only if
 * the whole line scans and its outermost value is an object.
 */
#include "desktop/agents/conversation_line.h"

#include <cstdint>

#include "desktop/agents/transcript_json.h"

namespace qel::desktop::agent_log {
namespace {

// Where a value lies: the line's object, `message`, its `content` array, one item of that
// array, or anywhere else (skipped).
enum class Place : std::uint8_t { line, message, content, item, other };

class LineReader {
 public:
  explicit LineReader(ConversationLine& found) : found_(found) {}

  void key(const JsonText& name) { key_ = name; }

  void value(JsonKind kind, std::size_t, std::size_t, const JsonText* text) {
    if (places_.empty()) {  // the line is no object
      not_object_ = true;
      return;
    }
    scalar(text, kind == JsonKind::boolean_true);
  }

  void open(bool object) {
    Place place = Place::other;
    if (places_.empty()) {
      if (!object) not_object_ = true;
      place = Place::line;
    } else {
      switch (places_.back()) {
        case Place::line:
          // A container is no string and not true, so it clears what an earlier duplicate set:
          // {"uuid":"a","uuid":[]} ends with no uuid. This must run before has_message is set
          // below, because it resets that flag for the key `message`.
          line_member(nullptr, false);
          if (key_is("message") && object) {
            found_.has_message = true;
            found_.role.reset();
            set_content(ConversationLine::Content::absent);
            place = Place::message;
          }
          break;
        case Place::message:
          if (key_is("role")) {
            found_.role.reset();
          } else if (key_is("content")) {
            set_content(object ? ConversationLine::Content::absent
                               : ConversationLine::Content::items);
            if (!object) place = Place::content;
          }
          break;
        case Place::content:
          if (object) {
            // Both are reset per item, or an item without a `type` or `text` would inherit those
            // of the item before it.
            item_is_text_ = false;
            item_text_.reset();
            place = Place::item;
          }
          break;
        case Place::item:
          // A container given as `type` or `text` counts as a non-string and undoes an earlier
          // value.
          scalar(nullptr, false);
          break;
        case Place::other:
          break;
      }
    }
    // Skipped containers are pushed too, so that each close pops the entry of its own container.
    places_.push_back(place);
  }

  void close(std::size_t) {
    // The text is kept only at the item's end, because `type` may follow `text` and either may be
    // repeated.
    if (places_.back() == Place::item && item_is_text_ && item_text_) {
      found_.item_texts.push_back(*item_text_);
    }
    places_.pop_back();
  }

  bool not_object() const { return not_object_; }

 private:
  bool key_is(std::string_view name) const { return equals(key_, name); }

  // A value: `text` when it is a string, `on` when it is the value true.
  void scalar(const JsonText* text, bool on) {
    switch (places_.back()) {
      case Place::line:
        line_member(text, on);
        break;
      case Place::message:
        if (key_is("role")) {
          found_.role = text ? std::optional<JsonText>(*text) : std::nullopt;
        } else if (key_is("content")) {
          set_content(text ? ConversationLine::Content::text : ConversationLine::Content::absent);
          if (text) found_.content_text = *text;
        }
        break;
      case Place::item:
        if (key_is("type")) {
          item_is_text_ = text && equals(*text, "text");
        } else if (key_is("text")) {
          item_text_ = text ? std::optional<JsonText>(*text) : std::nullopt;
        }
        break;
      case Place::content:
      case Place::other:
        break;
    }
  }

  void line_member(const JsonText* text, bool on) {
    if (key_is("isMeta")) {
      found_.meta = on;
    } else if (key_is("isSidechain")) {
      found_.sidechain = on;
    } else if (key_is("uuid")) {
      found_.uuid = text ? std::optional<JsonText>(*text) : std::nullopt;
    } else if (key_is("timestamp")) {
      found_.timestamp = text ? std::optional<JsonText>(*text) : std::nullopt;
    } else if (key_is("message")) {
      // Reached for any value of `message`; only an object sets the flag again, in open().
      found_.has_message = false;
    }
  }

  // Clearing both stores lets a repeated `content` replace the earlier one instead of adding to
  // it.
  void set_content(ConversationLine::Content content) {
    found_.content = content;
    found_.content_text = {};
    found_.item_texts.clear();
  }

  ConversationLine& found_;
  std::vector<Place> places_;
  // The last key seen at any depth. It is stale inside an array, which is why Place::content never
  // consults it.
  JsonText key_;
  bool item_is_text_ = false;
  std::optional<JsonText> item_text_;
  bool not_object_ = false;
};

}  // namespace

std::optional<ConversationLine> read_conversation_line(std::string_view line) {
  ConversationLine found;
  LineReader reader(found);
  // A failed scan may already have filled part of `found`, so nothing of it is returned then.
  if (!scan_json(line, reader, LINE_NESTING_LIMIT) || reader.not_object()) return std::nullopt;
  return found;
}

}  // namespace qel::desktop::agent_log
