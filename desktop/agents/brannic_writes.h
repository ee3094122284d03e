#pragma once
// The owner's Brannic writes: a post into a room (possibly answering a message) and a reaction
// to a message. Both name the write with an operation id, so that a repeat reaches `bn` as the
// same write, and neither trusts a bare exit status: a post counts only when `bn` says it is
// done and signed and a read-back of the new message matches what was sent; a reaction only
// when `bn` says it is done and signed. Missing proof is reported as unconfirmed, never as
// success and never as not sent.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/agents/brannic_reads.h"

namespace qel::desktop::decide {

// The posted object {"author","obs_id","ok":true,"tags":["signed:ok"]}, the not-sent object
// {"error","not_sent":true,"ok":false}, or a failure sentence (the outcome is then open).
Reply room_say(std::string_view room, std::string_view text, std::string_view op_id,
               const std::optional<std::string>& reply);

// `bn`'s confirmation document, or a failure sentence.
Reply react(std::string_view room, std::string_view id, std::string_view kind,
            std::string_view reason);

// Control characters (category Cc) removed, then at most the first 300 scalar values.
std::string normalised_reason(std::string_view reason);

// "qel-mark-" and the first 55 hex digits of the SHA-256 of the compact JSON array
// [tag, handle, room, id, kind, reason]: equal reactions of one owner share their id.
std::string reaction_op_id(std::string_view handle, std::string_view room, std::string_view id,
                           std::string_view kind, std::string_view reason);

// The read-back names the new message in `room` by `handle` with `text` (its trailing white
// space removed).
bool matches_readback(const nlohmann::json& readback, std::string_view new_id,
                      std::string_view room, std::string_view handle, std::string_view text);
// Without a reply id always true; else the read-back's `tags` hold "reply:<id>".
bool matches_reply(const nlohmann::json& readback, const std::optional<std::string>& reply);

}  // namespace qel::desktop::decide
