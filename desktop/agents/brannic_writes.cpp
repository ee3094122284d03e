/*
 * Sends posts and reactions by running `bn` and turns what it prints into a JSON answer or a
 * failure sentence. Both writes go the same way: check the arguments, learn the owner's handle,
 * run the command, then demand proof in its output. A post is read back and compared as well, and
 * after a failed run the attempt's record decides whether it can be called not sent. A not-sent
 * answer is an ordinary JSON value, while a failure leaves open whether the write happened, so the
 * two must not be exchanged.
 */
#include "desktop/agents/brannic_writes.h"

#include <openssl/sha.h>

#include <array>
#include <chrono>
#include <vector>

#include "desktop/agents/brannic_client.h"
#include "desktop/agents/command_runner.h"
#include "desktop/agents/room_name.h"
#include "desktop/storage/private_file.h"
#include "desktop/sessions/labels.h"
#include "desktop/text/utf8.h"

namespace qel::desktop::decide {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* SEAT_UNAVAILABLE = "Owner Brannic seat unavailable";
constexpr const char* INVALID_MESSAGE = "Invalid room message";
constexpr const char* DELIVERY_UNCONFIRMED = "Delivery unconfirmed";
constexpr const char* READBACK_UNCONFIRMED = "Readback unconfirmed";
// Bytes, as it is compared with `text.size()`: 20'000 two-byte characters make 40'000 bytes and
// are refused.
constexpr std::size_t TEXT_LIMIT = 32'768;
// Unicode scalar values, not bytes: 300 four-byte characters keep 1'200 bytes.
constexpr std::size_t REASON_LIMIT = 300;
// Names the owner-mark purpose, version 1. Never change it: repeated reactions would stop
// carrying the same operation id.
constexpr std::string_view MARK_TAG = "qel-owner-mark-v1";
// Stops the build when an edit changes the tag's length; an edit of equal length still passes, so
// the rule above has to be kept by hand.
static_assert(MARK_TAG.size() == 17);

json not_sent(const char* error) {
  return json{{"ok", false}, {"not_sent", true}, {"error", error}};
}

bool text_member_is(const json& object, const char* key, std::string_view expected) {
  if (!object.is_object()) return false;
  auto found = object.find(key);
  return found != object.end() && found->is_string() &&
         found->get_ref<const std::string&>() == expected;
}

// Only a JSON boolean counts; 1 or "true" gives false.
bool true_member(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// `ok` and `signed` true and a valid message id: the new message's id.
std::optional<std::string> confirmed_id(const json& answer) {
  // Output that did not parse is not an object either, so callers may hand over a discarded value
  // and get nothing back.
  if (!answer.is_object() || !true_member(answer, "ok") || !true_member(answer, "signed")) {
    return std::nullopt;
  }
  auto id = answer.find("id");
  if (id == answer.end() || !id->is_string() || !valid_id(id->get_ref<const std::string&>())) {
    return std::nullopt;
  }
  return id->get<std::string>();
}

// The permitted characters include no slash or dot, which matters because `refused_on_record`
// builds a file name from the id.
bool valid_op_id(std::string_view op_id) {
  if (op_id.size() < 8 || op_id.size() > 64) return false;
  for (char c : op_id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

// A NUL is refused because the text travels as a program argument, which ends at its first NUL, so
// the rest would be lost.
bool valid_post(std::string_view room, std::string_view text, std::string_view op_id,
                const std::optional<std::string>& reply) {
  return valid_room(room) && !session_summary::trim_white_space(text).empty() &&
         text.size() <= TEXT_LIMIT && text.find('\0') == std::string_view::npos &&
         (!reply || valid_id(*reply)) && valid_op_id(op_id);
}

// The text without its trailing Unicode white space.
std::string_view trim_end(std::string_view text) {
  // The pointer arithmetic needs `trim_white_space` to return a view into `text`. For "  hi \n"
  // the kept part starts at 2 and is 2 long, so the first 4 bytes, "  hi", are returned with their
  // leading spaces.
  std::string_view kept = session_summary::trim_white_space(text);
  if (kept.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(kept.data() + kept.size() - text.data()));
}

// `bn` keeps a record of each post attempt; only `outcome.ok` false says it refused the post.
// A record is about one post, so it is held to what `bn` may print at most; a larger file, or
// one that is not a regular file, counts as no record.
bool refused_on_record(const std::string& op_id) {
  // False means only that no refusal is proved: a missing, unreadable or oddly shaped record gives
  // false too, and the caller then reports the failure of the run itself.
  auto text = read_bounded_regular_file(home() / "ops" / (op_id + ".json"), OUTPUT_LIMIT);
  if (!text) return false;
  json record = json::parse(*text, nullptr, false);
  if (!record.is_object()) return false;
  auto outcome = record.find("outcome");
  if (outcome == record.end() || !outcome->is_object()) return false;
  auto ok = outcome->find("ok");
  return ok != outcome->end() && ok->is_boolean() && !ok->get<bool>();
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string normalised_reason(std::string_view reason) {
  std::string kept;
  std::size_t count = 0, at = 0;
  while (at < reason.size() && count < REASON_LIMIT) {
    // `next_scalar` moves `at` past the scalar, so the start is kept to copy the original bytes
    // between the two positions.
    const std::size_t start = at;
    char32_t scalar = 0;
    if (!next_scalar(reason, at, scalar)) {
      // Not UTF-8 here (JSON text always is): skip the byte.
      at = start + 1;
      continue;
    }
    // Skipped before counting, so control characters use up none of the 300. Nothing takes their
    // place: "a\nb" becomes "ab".
    if (is_control(scalar)) continue;
    kept.append(reason.substr(start, at - start));
    ++count;
  }
  return kept;
}

std::string reaction_op_id(std::string_view handle, std::string_view room, std::string_view id,
                           std::string_view kind, std::string_view reason) {
  // The JSON quoting keeps the parts apart, so room "ab" with id "c" cannot hash like room "a"
  // with id "bc". The `replace` handler turns invalid UTF-8 into U+FFFD where `dump` would
  // otherwise throw. Changing the order or the dump settings changes the ids.
  const std::string text =
      json::array({MARK_TAG, handle, room, id, kind, reason})
          .dump(-1, ' ', false, json::error_handler_t::replace);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  static constexpr char HEX[] = "0123456789abcdef";
  std::string op_id = "qel-mark-";
  for (unsigned char byte : digest) {
    op_id += HEX[byte >> 4];
    op_id += HEX[byte & 0xF];
  }
  // The prefix's 9 characters and 64 hex digits make 73, cut here to 64, the longest id
  // `valid_op_id` accepts.
  return op_id.substr(0, 64);
}

// Only the sent text is trimmed: after sending "hi\n", the content "hi" matches and "hi\n" does
// not. Leading white space must come back unchanged.
bool matches_readback(const json& readback, std::string_view new_id, std::string_view room,
                      std::string_view handle, std::string_view text) {
  return text_member_is(readback, "id", new_id) && text_member_is(readback, "channel", room) &&
         text_member_is(readback, "author", handle) &&
         text_member_is(readback, "content", trim_end(text));
}

bool matches_reply(const json& readback, const std::optional<std::string>& reply) {
  if (!reply) return true;
  if (!readback.is_object()) return false;
  auto tags = readback.find("tags");
  if (tags == readback.end() || !tags->is_array()) return false;
  const std::string wanted = "reply:" + *reply;
  for (const json& tag : *tags) {
    if (tag.is_string() && tag.get_ref<const std::string&>() == wanted) return true;
  }
  return false;
}

Reply room_say(std::string_view room, std::string_view text, std::string_view op_id,
               const std::optional<std::string>& reply) {
  if (!valid_post(room, text, op_id, reply)) return not_sent(INVALID_MESSAGE);
  // Fetched before posting because the read-back's author is compared with it.
  auto seat = handle();
  if (!seat) return fail(SEAT_UNAVAILABLE);
  if (reply) {
    // The answered message is read before anything is posted, so a failed read or a message from
    // another room ends the call with nothing written.
    auto answered = message(*reply);
    if (!answered) return answered;
    if (!text_member_is(*answered, "channel", room)) {
      return not_sent("Reply source is outside this room");
    }
  }

  std::vector<std::string> arguments = {"say", "--json", "--op-id", std::string(op_id)};
  if (reply) arguments.insert(arguments.end(), {"--reply", *reply});
  // By the usual command-line convention `--` ends the options, so a text that starts with a dash
  // is still taken as text.
  arguments.insert(arguments.end(), {"--", std::string(room), std::string(text)});
  auto output = run("say", arguments, 10s);
  if (!output) {
    // A failed run, a timeout for instance, does not show whether the post was made. Only a
    // recorded refusal turns it into not sent.
    if (refused_on_record(std::string(op_id))) return not_sent("Brannic refused this message");
    return output.error();
  }
  auto new_id = confirmed_id(json::parse(*output, nullptr, false));
  if (!new_id) return fail(DELIVERY_UNCONFIRMED);

  auto readback_text = run("get", {"get", *new_id, "--json"}, 10s);
  if (!readback_text) return readback_text.error();
  json readback = json::parse(*readback_text, nullptr, false);
  if (readback.is_discarded() || !matches_readback(readback, *new_id, room, *seat, text) ||
      !matches_reply(readback, reply)) {
    return fail(READBACK_UNCONFIRMED);
  }
  // The "signed:ok" tag is written here on the strength of the `signed` member that `confirmed_id`
  // required; it is not copied from the read-back.
  return json{{"ok", true}, {"obs_id", *new_id}, {"tags", {"signed:ok"}}, {"author", *seat}};
}

Reply react(std::string_view room, std::string_view id, std::string_view kind,
            std::string_view reason) {
  if (!room_argument(room) || !valid_id(id)) return fail("room or id is not a plain name");
  static constexpr std::array<std::string_view, 6> kinds = {"go",    "no",   "seen",
                                                            "ack",   "stuck", "done"};
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
    return fail("kind: go, no, seen, ack, stuck or done");
  }
  // Cleaned before hashing, so the id and the `--why` argument rest on the same text, and reasons
  // that differ only in control characters share an id.
  const std::string why = normalised_reason(reason);
  auto seat = handle();
  if (!seat) return fail(SEAT_UNAVAILABLE);
  std::vector<std::string> arguments = {"--op-id",
                                        reaction_op_id(*seat, room, id, kind, why),
                                        "react",
                                        std::string(room),
                                        std::string(id),
                                        std::string(kind),
                                        "--json"};
  // An empty reason drops the option but still enters the hash as an empty string.
  if (!why.empty()) arguments.insert(arguments.end(), {"--why", why});
  auto output = run("react", arguments, 20s);
  if (!output) return output.error();
  json answer = json::parse(*output, nullptr, false);
  if (answer.is_discarded()) return fail("Reaction unconfirmed");
  if (!confirmed_id(answer)) return fail("Reaction unconfirmed; refresh before retrying");
  return answer;
}

}  // namespace qel::desktop::decide
