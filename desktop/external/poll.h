#pragma once
// Poll views onto sessions of external hosts: POST /api/external/{device}/{id}/view with one
// operation ("open", "read", "send", "close", "take_control", "release_control"). A view
// holds a WebSocket to the session's stream on the host; its pump stores what arrives as
// numbered frames and sends what the client queued. No request waits for output: a read
// answers at once with what is buffered.
//
// Lock order: the registry, then a view, then the typing-control grants. No lock is held
// across a wait: the registry only while looking up, inserting or pruning, a view only while
// its fields are read or changed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "desktop/http/http.h"
#include "protocol/result.h"

namespace qel::desktop::external_poll {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::size_t MOST_VIEWS = 32;
inline constexpr std::chrono::seconds IDLE_LIMIT{30};
inline constexpr std::chrono::seconds PUMP_TICK{1};
inline constexpr std::size_t INPUT_CAPACITY = 32;
inline constexpr std::size_t CHUNK = 32'768;  // a data frame; also the longest text message
inline constexpr std::size_t BUFFER_LIMIT = 4'194'304;
inline constexpr std::size_t PAGE_LIMIT = 131'072;
inline constexpr std::size_t DATA_LIMIT = 65'536;  // hexadecimal digits of one "send"
inline constexpr std::chrono::seconds CONNECT_LIMIT{8};
inline constexpr std::chrono::seconds SEND_LIMIT{3};

// "Invalid or expired terminal view", status 400.
HttpResponse bad();

// The request body.
struct Open {};
struct Read {
  std::string view;
  std::uint64_t after = 0;
};
struct Send {
  std::string view;
  std::optional<std::string> data;         // hexadecimal digits
  std::optional<nlohmann::json> control;   // a control object
};
struct Close {
  std::string view;
};
struct TakeControl {
  std::string view;
  bool takeover = false;
};
struct ReleaseControl {
  std::string view;
};
using Operation = std::variant<Open, Read, Send, Close, TakeControl, ReleaseControl>;

// Strict: "open" ignores every other key; the others refuse unknown, repeated and missing
// keys with a reason.
Result<Operation> decode_operation(std::string_view text);

// A message for the host's stream: terminal bytes or a control text.
struct Upbound {
  bool binary = false;
  std::string bytes;
};

// One frame as received: raw terminal bytes (hexadecimal when read) or a control text.
struct Frame {
  std::uint64_t seq = 0;
  bool control = false;
  std::string bytes;
};

struct View {
  std::mutex mutex;
  std::string host, session;
  std::deque<Frame> frames;
  std::uint64_t seq = 0;
  std::size_t buffered = 0;
  bool closed = false;
  std::chrono::steady_clock::time_point seen;
  // The input queue: put without waiting, at most INPUT_CAPACITY messages; `pump_gone` once
  // the pump no longer takes any. `input_ready` wakes the pump.
  std::deque<Upbound> input;
  bool pump_gone = false;
  std::condition_variable input_ready;

  // Stores the frames of one upstream message together, or none when they would pass the
  // buffer bound (false: the view must end).
  bool store(std::vector<Frame> frames);
};

class Views {
 public:
  explicit Views(Clock clock = [] { return std::chrono::steady_clock::now(); });
  Views(const Views&) = delete;
  Views& operator=(const Views&) = delete;

  std::chrono::steady_clock::time_point now() const { return clock_(); }
  // Removes the ended and idle views; false when MOST_VIEWS remain.
  bool prune_and_check();
  // Inserts unless MOST_VIEWS are there (no pruning); false then.
  bool insert(const std::string& id, std::shared_ptr<View> view);
  std::shared_ptr<View> find(const std::string& id);
  std::size_t size();

 private:
  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<View>> views_;
};

void add_poll_route(std::vector<Route>& routes);

}  // namespace qel::desktop::external_poll
