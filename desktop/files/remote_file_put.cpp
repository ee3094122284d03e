/*
 * Relays a client's upload to a session on a paired device after checking the session id, the name
 * and the size. The size is judged by the length of the Base64 text, which is not decoded here.
 * The Record specialization names the members through which the JSON decoder fills a FilePut.
 */
#include "desktop/files/remote_file_put.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "desktop/files/file_drop.h"
#include "desktop/http/body.h"
#include "desktop/peers/relay.h"
#include "desktop/sessions/keeper_gateway.h"
#include "desktop/storage/private_file.h"
#include "protocol/strict_json.h"

namespace qel::protocol::json {

template <>
struct Record<desktop::FilePut> {
  static constexpr std::string_view name = "FilePut";
  template <class Visit, class Self>
  static void fields(Visit& visit, Self& self) {
    visit("name", self.name);
    visit("data_b64", self.data_b64);
  }
};

}  // namespace qel::protocol::json

namespace qel::desktop {

using nlohmann::json;

HttpResponse remote_file_put(App& app, const HttpRequest& request) {
  auto put = decoded_body(request, protocol::json::decode<FilePut>);
  if (!put) return put.error();
  const std::string& id = request.params.at(1);
  if (!valid_session_id(id)) return HttpResponse::text(400, "Invalid session");
  // Only tested: the peer receives the name as sent and makes it safe itself.
  if (!safe_file_name(put->name)) return HttpResponse::text(400, "Invalid file name");
  if (put->data_b64.size() > REMOTE_FILE_DATA_LIMIT) {
    return HttpResponse::text(413, "File too large");
  }
  json body = {{"name", std::move(put->name)}, {"data_b64", std::move(put->data_b64)}};
  // With `replace`, invalid UTF-8 in a string becomes a replacement character instead of making
  // `dump` throw.
  const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  // Frees the tree's copy of the file data before the relay, which needs only `text`.
  body = nullptr;
  auto reply = relay(app, request.params.at(0), "POST", "/api/sessions/" + id + "/files", text);
  if (!reply) return reply.error();
  return HttpResponse::json(reply->dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace qel::desktop
