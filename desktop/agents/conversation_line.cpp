#include "desktop/agents/conversation_line.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "desktop/agents/transcript_json.h"

namespace qel::desktop::agent_log {
namespace {

using nlohmann::json;

// Where a value lies: the line's object, `message`, its `content` array, one item of that
// array, or anywhere else (skipped).
enum class Place { line, message, content, item, other };

class LineReader final : public nlohmann::json_sax<json> {
 public:
  explicit LineReader(ConversationLine& found) : found_(found) {}

  bool null() override { return value(nullptr, false); }
  bool boolean(bool on) override { return value(nullptr, on); }
  bool number_integer(number_integer_t) override { return value(nullptr, false); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr, false); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr, false); }
  bool string(string_t& text) override { return value(&text, false); }
  bool binary(binary_t&) override { return value(nullptr, false); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    key_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A scalar: `text` when it is a string, `on` when it is the value true.
  bool value(const std::string* text, bool on) {
    if (places_.empty()) return false;  // the line is no object
    switch (places_.back()) {
      case Place::line:
        line_member(text, on);
        break;
      case Place::message:
        if (key_ == "role") {
          found_.role = text ? *text : std::string();
        } else if (key_ == "content") {
          set_content(text ? ConversationLine::Content::text : ConversationLine::Content::absent);
          if (text) found_.content_text = *text;
        }
        break;
      case Place::item:
        if (key_ == "type") {
          item_is_text_ = text && *text == "text";
        } else if (key_ == "text") {
          item_text_ = text ? std::optional<std::string>(*text) : std::nullopt;
        }
        break;
      case Place::content:
      case Place::other:
        break;
    }
    return true;
  }

  void line_member(const std::string* text, bool on) {
    if (key_ == "isMeta") {
      found_.meta = on;
    } else if (key_ == "isSidechain") {
      found_.sidechain = on;
    } else if (key_ == "uuid") {
      found_.uuid = text ? std::optional<std::string>(*text) : std::nullopt;
    } else if (key_ == "timestamp") {
      found_.timestamp = text ? std::optional<std::string>(*text) : std::nullopt;
    } else if (key_ == "message") {
      found_.has_message = false;
    }
  }

  void set_content(ConversationLine::Content content) {
    found_.content = content;
    found_.content_text.clear();
    found_.item_texts.clear();
  }

  bool open(bool object) {
    if (places_.size() >= LINE_NESTING_LIMIT) return false;
    Place place = Place::other;
    if (places_.empty()) {
      if (!object) return false;
      place = Place::line;
    } else {
      switch (places_.back()) {
        case Place::line:
          line_member(nullptr, false);
          if (key_ == "message" && object) {
            found_.has_message = true;
            found_.role.clear();
            set_content(ConversationLine::Content::absent);
            place = Place::message;
          }
          break;
        case Place::message:
          if (key_ == "role") {
            found_.role.clear();
          } else if (key_ == "content") {
            set_content(object ? ConversationLine::Content::absent
                               : ConversationLine::Content::items);
            if (!object) place = Place::content;
          }
          break;
        case Place::content:
          if (object) {
            item_is_text_ = false;
            item_text_.reset();
            place = Place::item;
          }
          break;
        case Place::item:
          value(nullptr, false);
          break;
        case Place::other:
          break;
      }
    }
    places_.push_back(place);
    return true;
  }

  bool close() {
    if (places_.back() == Place::item && item_is_text_ && item_text_) {
      found_.item_texts.push_back(std::move(*item_text_));
    }
    places_.pop_back();
    return true;
  }

  ConversationLine& found_;
  std::vector<Place> places_;
  std::string key_;
  bool item_is_text_ = false;
  std::optional<std::string> item_text_;
};

}  // namespace

std::optional<ConversationLine> read_conversation_line(std::string_view line) {
  ConversationLine found;
  LineReader reader(found);
  if (!json::sax_parse(line, &reader)) return std::nullopt;
  return found;
}

}  // namespace qel::desktop::agent_log
