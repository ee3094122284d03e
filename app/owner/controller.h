#pragma once
// The owner controller's decisions: the owner windows' actions (setup, broker, pairing,
// permission review and export, revocation) over the owner channel, with everything the owner
// sees or answers behind `OwnerUi`. The GTK side builds the windows and carries out the calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/owner/channel.h"
#include "app/owner/lifetime.h"
#include "app/owner/configuration.h"

namespace qel::app::owner {

inline constexpr std::string_view TEXT_COMPLETED = "Owner operation completed.";
inline constexpr std::string_view TEXT_TOKEN_COPIED =
    "Executor token copied for 60 seconds. Paste only into QEL Vesk pairing.";
inline constexpr std::chrono::milliseconds CLIPBOARD_CLEAR_DELAY = std::chrono::seconds(60);

struct AlertSpec {
  std::string message, informative;
  std::vector<std::string> buttons;   // the first is the default; closing the alert answers it
  std::optional<std::string> secret;  // shown masked and not editable (the pairing token)
};

struct SavePanelSpec {
  std::string title, name, message;
};

class OwnerUi {
 public:
  virtual ~OwnerUi() = default;
  // The status line of the owner window built last; nothing while none is built.
  virtual void set_status(const std::string& text) = 0;
  // An alert on the owner window shown last; `answer` gets the index of the button pressed.
  virtual void alert(const AlertSpec& alert, std::function<void(std::size_t button)> answer) = 0;
  virtual void save_panel(const SavePanelSpec& panel,
                          std::function<void(std::optional<std::filesystem::path>)> chosen) = 0;
  // Puts `text` on the clipboard; the number names this copy.
  virtual std::uint64_t copy_secret(const std::string& text) = 0;
  // Empties the clipboard only while it still holds that copy.
  virtual void clear_clipboard_if_still(std::uint64_t copy) = 0;
  // The approval window's entry field `key` and chosen action class.
  virtual std::string field(const std::string& key) = 0;
  virtual std::string verb() = 0;
};

class OwnerController {
 public:
  struct Setup {
    std::filesystem::path executables;  // folder of the application's executable
    OwnerEnvironment environment;
    std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;
    std::chrono::milliseconds clipboard_delay = CLIPBOARD_CLEAR_DELAY;
  };

  OwnerController(Setup setup, HelperLauncher& launcher, Timers& timers, OwnerUi& ui);
  ~OwnerController();  // as `shutdown`

  void request(const std::string& op, const nlohmann::json& args, Completion done);
  // A window was built: its first status request.
  void window_built() { refresh_status(); }
  void refresh_status();
  void pair_browser();
  void revoke_all();
  void configure_owner();
  void start_browser();
  void review_permission();
  // Closes the helper's input and terminates the helper and the broker.
  void shutdown();
  void report(const OwnerReply& reply);

  OwnerChannel& channel() { return channel_; }
  int broker_pid() const { return broker_ ? broker_->pid() : 0; }

 private:
  void launch_broker(const nlohmann::json& setup);
  void review(const OwnerReply& reply);
  void approved(const OwnerReply& reply);
  // Runs `task` only while this controller exists.
  template <class... Args>
  std::function<void(Args...)> weakly(std::type_identity_t<std::function<void(Args...)>> task) {
    return while_alive<Args...>(alive_, std::move(task));
  }

  Setup setup_;
  HelperLauncher& launcher_;
  Timers& timers_;
  OwnerUi& ui_;
  OwnerChannel channel_;
  std::unique_ptr<HelperProcess> broker_;
  std::uint64_t broker_generation_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace qel::app::owner
