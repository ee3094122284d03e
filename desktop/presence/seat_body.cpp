/*
 * Turns an agent's request body into a seat and a value, from either the object or the array form.
 * Shape errors are reported one at a time, the seat's before the member's, and the value is moved
 * out unchecked for the caller to judge.
 */
#include "desktop/presence/seat_body.h"

namespace qel::desktop {

BodyResult<SeatBody> read_seat_body(const HttpRequest& request, const std::string& member,
                                    const std::string& type_name) {
  auto body = json_body(request);
  if (!body) return body.error();
  if (body->is_array()) {
    if (body->size() != 2) return wrong_shape("invalid length, expected struct " + type_name);
    if (!(*body)[0].is_string()) return wrong_shape("`seat` must be a string");
    return SeatBody{(*body)[0].get<std::string>(), std::move((*body)[1])};
  }
  if (!body->is_object()) return wrong_shape("expected struct " + type_name);
  auto seat = body->find("seat");
  if (seat == body->end()) return wrong_shape("missing field `seat`");
  if (!seat->is_string()) return wrong_shape("`seat` must be a string");
  auto value = body->find(member);
  // Only an absent member is refused: {"seat":"a","event":null} passes with a null value.
  if (value == body->end()) return wrong_shape("missing field `" + member + "`");
  return SeatBody{seat->get<std::string>(), std::move(*value)};
}

}  // namespace qel::desktop
