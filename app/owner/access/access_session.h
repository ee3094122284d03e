#pragma once
// The Access window's model: the operation runner with its one queued action, the periodic
// refresh with change detection, the status line, the list, what the detail pane shows, the
// request form and the session actions. Everything runs on the main thread; the clock and the
// timers are given, so tests drive it without a display.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "app/owner/access/content.h"
#include "app/owner/access/request_form.h"
#include "app/owner/channel.h"
#include "app/owner/lifetime.h"
#include "app/owner/helper_process.h"

namespace qel::app::owner::access {

inline constexpr std::chrono::milliseconds REFRESH_INTERVAL = std::chrono::seconds(5);
// Entries the list shows of each kind (requests, sessions); a line counts the rest.
inline constexpr std::size_t LIST_LIMIT = 100;

class AccessSession {
 public:
  struct Setup {
    // One access operation through the owner controller; exactly one completion per call.
    std::function<void(const std::string& op, const nlohmann::json& args, Completion done)> send;
    std::function<void()> connection, diagnostics;
    std::function<TimePoint()> now = [] { return std::chrono::system_clock::now(); };
    std::chrono::milliseconds interval = REFRESH_INTERVAL;
  };

  AccessSession(Setup setup, AccessView& view, Timers& timers);
  AccessSession(const AccessSession&) = delete;
  AccessSession& operator=(const AccessSession&) = delete;

  // Opens the window, refreshes, and starts the periodic refresh on the first call.
  void show();
  // The operation runner: one operation in flight, at most one action queued behind it.
  void call(const std::string& op, const nlohmann::json& args, Completion done);
  void refresh(bool force);
  // The list entry of a request: starting values of its form, then the detail.
  void select(const nlohmann::json& request);
  void select_session(const std::string& id);
  void duration_changed(int segment, std::optional<TimePoint> picker);
  void end_changed(TimePoint end);
  void prepare(const std::string& request_id);
  void decline(const std::string& request_id);
  void change(const std::string& op, const std::string& session_id);
  void connection() { setup_.connection(); }
  void diagnostics() { setup_.diagnostics(); }

  bool working() const { return working_; }
  const std::optional<std::string>& selected() const { return selected_; }
  const std::optional<std::string>& last_failure() const { return last_failure_; }
  const RequestForm& form() const { return form_; }

 private:
  void status(const std::string& text);
  void list_result(bool force, const OwnerReply& reply);
  void render_list();
  void render_detail();
  void render_request(const nlohmann::json& request, Detail& detail);
  void render_session(const nlohmann::json& session, Detail& detail);
  void tick();
  TimePoint now() const { return setup_.now(); }
  // Runs `task` only while this model exists.
  template <class... Args>
  std::function<void(Args...)> weakly(std::type_identity_t<std::function<void(Args...)>> task) {
    return while_alive<Args...>(alive_, std::move(task));
  }

  Setup setup_;
  AccessView& view_;
  Timers& timers_;
  bool timer_started_ = false;
  bool working_ = false;
  std::function<void()> queued_;
  std::optional<std::string> last_failure_;
  std::string last_state_;
  nlohmann::json requests_ = nlohmann::json::array(), sessions_ = nlohmann::json::array();
  Supported supported_;
  std::optional<std::string> selected_;
  RequestForm form_;
  bool allow_on_screen_ = false;
  bool allow_drawn_enabled_ = false;  // the form's rule when its Allow button was drawn
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace qel::app::owner::access
