/*
 * Asks keepers single questions through call, prints the answers as JSON lines and formats the
 * report of a failure. In call_and_print a keeper's error answer becomes a failed status by way of
 * print_response, whereas list_sessions prints such an answer and goes on, so it does not end the
 * listing. An Error may carry context and cause in one string, which failure_report splits again.
 */
#include "session/commands.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "protocol/codec.h"
#include "protocol/utf8.h"
#include "session/client.h"
#include "session/stale_socket.h"
#include "session/state_dir.h"
#include "session/stop_command.h"
#include "session/unix_socket.h"

namespace qel::session {
namespace {

// Contexts this program puts before a system error; the report shows the error as their cause.
constexpr std::string_view kContexts[] = {"create state directory (parent must exist)",
                                          kStopNotConfirmed};

// Bytes that are not valid UTF-8 replaced by U+FFFD.
std::string lossy_text(std::string_view bytes) {
  std::string text;
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  auto* end = p + bytes.size();
  while (p < end) {
    // A length of 0 marks a byte that starts no valid sequence. Only that byte is replaced and the
    // scan resumes at the next, so a, 0xFF, b becomes a, U+FFFD, b.
    std::size_t length = protocol::utf8::sequence_length(p, end);
    if (length == 0) {
      protocol::utf8::append(text, 0xFFFD);
      ++p;
      continue;
    }
    text.append(reinterpret_cast<const char*>(p), length);
    p += length;
  }
  return text;
}

void write_line(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  // Flushed per line, so that lines on out and err appear in the order they were written.
  std::fflush(stream);
}

}  // namespace

Status print_response(const protocol::Response& response, std::FILE* out) {
  write_line(out, protocol::encode(response));
  if (auto* error = std::get_if<protocol::response::Error>(&response)) return fail(error->message);
  return {};
}

Status list_sessions(const std::string& state_dir, std::FILE* out, std::FILE* err) {
  DIR* directory = ::opendir(state_dir.c_str());
  if (directory == nullptr) return Error{os_message(errno)};
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(directory)) {
    // The view points into the dirent, which the next readdir may overwrite, so a match is copied.
    // The last period counts: a.b.sock is listed as a.b, while a.sock.bak is passed over.
    std::string_view name = entry->d_name;
    auto period = name.rfind('.');
    if (period != std::string_view::npos && name.substr(period + 1) == "sock") {
      names.emplace_back(name);
    }
  }
  ::closedir(directory);
  // Paths in one directory sort as their file names.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string id = lossy_text(std::string_view(name).substr(0, name.rfind('.')));
    auto answer = call(state_dir, id, protocol::op::Status{});
    if (answer) {
      write_line(out, protocol::encode(*answer));
    } else {
      write_line(err, "unreachable keeper " + id + ": " + answer.message());
      // Said once: the socket of a keeper that has gone is removed.
      if (auto path = socket_path(state_dir, id)) (void)remove_if_stale(*path, id);
    }
  }
  return {};
}

Status call_and_print(const std::string& state_dir, const std::string& id,
                      protocol::Operation operation, std::FILE* out) {
  auto answer = call(state_dir, id, std::move(operation));
  if (!answer) return answer.error();
  return print_response(*answer, out);
}

std::string failure_report(std::string_view message, const std::vector<std::string>& causes) {
  std::string report = "Error: " + std::string(message) + "\n";
  if (causes.empty()) return report;
  report += "\nCaused by:\n";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    report += "    ";
    if (causes.size() >= 2) {
      char number[32];
      // With two causes the first line has eight spaces and "0: " before its text. A 64-bit index
      // takes at most 20 digits, so 32 bytes suffice.
      std::snprintf(number, sizeof number, "%5zu: ", i);
      report += number;
    }
    report += causes[i] + "\n";
  }
  return report;
}

std::string failure_report(const Error& error) {
  for (std::string_view context : kContexts) {
    const std::string& message = error.message;
    // The size test demands a nonempty cause: "create state directory (parent must exist):
    // Permission denied" is split into message and cause, but with nothing after the colon and
    // space it is reported whole.
    if (message.size() > context.size() + 2 && message.starts_with(context) &&
        message.compare(context.size(), 2, ": ") == 0) {
      return failure_report(context, {message.substr(context.size() + 2)});
    }
  }
  return failure_report(error.message, {});
}

}  // namespace qel::session
