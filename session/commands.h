#pragma once
// The one-exchange subcommands of the command line (`list`, `status`, `read`, `stop`) and the
// failure report with which `main` ends on an error.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/result.h"
#include "protocol/types.h"

namespace qel::session {

// Writes the response's JSON and a newline to `out`; an `error` response then becomes an error
// whose message is the response's.
Status print_response(const protocol::Response& response, std::FILE* out);

// One `status` per `<id>.sock` of the state directory, in path order: answers on `out`, an
// "unreachable keeper {id}: {message}" line on `err` for each that does not answer, whose
// socket is then removed if its keeper has gone. Fails only when the directory cannot be read.
Status list_sessions(const std::string& state_dir, std::FILE* out, std::FILE* err);

// `call` then print_response: the bodies of `status` and `read`.
Status call_and_print(const std::string& state_dir, const std::string& id,
                      protocol::Operation operation, std::FILE* out);

// "Error: " and the message; with causes an empty line, "Caused by:" and each cause indented
// by four spaces (numbered from 0 in five places when there are two or more). Ends in a newline.
std::string failure_report(std::string_view message, const std::vector<std::string>& causes);

// The report of an error whose message may start with one of this program's contexts
// ("create state directory (parent must exist): <cause>").
std::string failure_report(const Error& error);

}  // namespace qel::session
