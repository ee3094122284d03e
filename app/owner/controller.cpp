/*
 * Turns the owner's button presses into helper requests, alerts and status texts. An action sends
 * a request over the channel, or asks in an alert first, and the rest of its work runs in a
 * callback once the reply or answer arrives. `weakly` wraps those callbacks, so one that comes
 * after the controller is gone does nothing. The broker process is launched from the reply to
 * "setup", and a generation number ties its exit event to the current broker. A permission takes
 * two round trips: "prepare" yields a preview, "approve" sends back its id.
 */
#include "app/owner/controller.h"

#include "app/owner/broker.h"
#include "app/owner/permission.h"

namespace qel::app::owner {
namespace {

// Broker generations count down from the top so they never meet the helper's.
constexpr std::uint64_t BROKER_GENERATIONS = UINT64_MAX / 2;

}  // namespace

// `setup_` is declared before `channel_`, so its paths and timeout are ready when the channel is
// built from them. The two lambdas keep `this` and read `setup_` and `ui_` when the channel calls
// them.
OwnerController::OwnerController(Setup setup, HelperLauncher& launcher, Timers& timers, OwnerUi& ui)
    : setup_(std::move(setup)),
      launcher_(launcher),
      timers_(timers),
      ui_(ui),
      channel_(OwnerChannel::Setup{setup_.executables / "qel-terminal-vesk-owner",
                                   [this] { return resolve_configuration(setup_.environment); },
                                   [this](const std::string& text) { ui_.set_status(text); },
                                   setup_.request_timeout},
               launcher, timers),
      broker_generation_(BROKER_GENERATIONS) {}

OwnerController::~OwnerController() { shutdown(); }

void OwnerController::shutdown() {
  channel_.shutdown();
  // `broker_` stays set afterwards, so a second call, such as the destructor's, just finds out
  // whether the process still runs.
  if (broker_ && broker_->running()) broker_->terminate();
}

void OwnerController::request(const std::string& op, const nlohmann::json& args, Completion done) {
  channel_.request(op, args, std::move(done));
}

// Shows the error of a failed reply, otherwise the result's "summary". A missing summary or one
// that is not a string, such as {"summary": 5}, falls back to the fixed completion text.
void OwnerController::report(const OwnerReply& reply) {
  if (!reply.ok()) {
    ui_.set_status(reply.error);
    return;
  }
  const auto summary = reply.result->find("summary");
  ui_.set_status(summary != reply.result->end() && summary->is_string()
                     ? summary->get<std::string>()
                     : std::string(TEXT_COMPLETED));
}

void OwnerController::refresh_status() {
  request("status", nlohmann::json::object(),
          weakly<const OwnerReply&>([this](const OwnerReply& reply) { report(reply); }));
}

void OwnerController::pair_browser() {
  request(
      "pairing", nlohmann::json::object(),
      weakly<const OwnerReply&>([this](const OwnerReply& reply) {
        // Gives nothing for a failed reply, a missing key or a value that is not a string, so the
        // one test below covers those cases.
        const auto text = [&](const char* key) -> std::optional<std::string> {
          if (!reply.ok()) return std::nullopt;
          const auto found = reply.result->find(key);
          return found != reply.result->end() && found->is_string()
                     ? std::optional(found->get<std::string>())
                     : std::nullopt;
        };
        const auto endpoint = text("endpoint"), token = text("executor_token");
        if (endpoint && token) {
          AlertSpec alert{
              "Pair the browser executor",
              "Open the QEL Vesk extension's pairing page. Enter this endpoint and executor token. "
              "This token cannot issue browser commands or owner grants.\n\nEndpoint: " +
                  *endpoint + "\n\nAfter changing pairing, reload the extension to reconnect.",
              {"Close", "Copy executor token"},
              *token};
          // The token is captured by value because `reply` is gone by the time the owner answers.
          // Button 1 is the second label, "Copy executor token".
          ui_.alert(alert, weakly<std::size_t>([this, secret = *token](std::size_t button) {
                      if (button != 1) return;
                      const auto copy = ui_.copy_secret(secret);
                      ui_.set_status(std::string(TEXT_TOKEN_COPIED));
                      // The timer carries the number of this copy, so a later copy is not wiped by
                      // an earlier timer.
                      timers_.after(setup_.clipboard_delay,
                                    weakly<>(std::function<void()>(
                                        [this, copy] { ui_.clear_clipboard_if_still(copy); })));
                    }));
        }
        // Runs without waiting for the alert's answer. For a failed reply it is the step that
        // shows the error.
        report(reply);
      }));
}

void OwnerController::revoke_all() {
  ui_.alert({"Revoke all browser permissions?",
             "The broker will refuse further commands under the old policy epoch. Already "
             "completed actions cannot be "
             "undone.",
             {"Cancel", "Revoke all"},
             std::nullopt},
            weakly<std::size_t>([this](std::size_t button) {
              if (button != 1) return;
              request(
                  "revoke", {{"all", true}},
                  weakly<const OwnerReply&>([this](const OwnerReply& reply) { report(reply); }));
            }));
}

void OwnerController::configure_owner() {
  // Checked before the owner is asked. The value found here is kept in the answer's callback and
  // is what gets written.
  auto bn = setup_precheck(setup_.environment);
  if (!bn) {
    ui_.set_status(bn.message());
    return;
  }
  ui_.alert({"Set up browser owner authority?",
             "Use your existing owner Brannic connection to anchor browser permissions. The native "
             "helper will keep a "
             "separate signing key in the encrypted vault, protected by the Secret Service. No "
             "browser permission is "
             "issued by setup.",
             {"Cancel", "Set up"},
             std::nullopt},
            weakly<std::size_t>([this, bn = *bn](std::size_t button) {
              if (button != 1) return;
              // Nothing is written until the owner presses "Set up". The status request then shows
              // what the helper makes of the new setup.
              if (auto written = write_setup(setup_.environment, bn); !written) {
                ui_.set_status(std::string(SETUP_FAILED_PREFIX) + written.message());
                return;
              }
              refresh_status();
            }));
}

void OwnerController::start_browser() {
  // A running broker is kept; the press then just refreshes the status line.
  if (broker_ && broker_->running()) {
    refresh_status();
    return;
  }
  request("setup", nlohmann::json::object(),
          weakly<const OwnerReply&>([this](const OwnerReply& reply) {
            if (!reply.ok()) {
              report(reply);
              return;
            }
            launch_broker(*reply.result);
          }));
}

void OwnerController::launch_broker(const nlohmann::json& setup) {
  auto launch = broker_launch(setup, setup_.executables, channel_.owner_home());
  if (!launch) {
    ui_.set_status(std::string(TEXT_BROKER_INVALID));
    return;
  }
  // Counted down before the launch, so the first broker gets BROKER_GENERATIONS - 1. From here on
  // an exit event from an earlier broker no longer matches and leaves the status line alone.
  launch->generation = --broker_generation_;
  HelperEvents events;
  events.exited = weakly<std::uint64_t>([this](std::uint64_t generation) {
    if (generation == broker_generation_) ui_.set_status(std::string(TEXT_BROKER_STOPPED));
  });
  auto process = launcher_.launch(*launch, std::move(events));
  if (!process) {
    ++broker_generation_;  // the earlier broker, if any, stays the current one
    ui_.set_status(std::string(TEXT_BROKER_LAUNCH_FAILED));
    return;
  }
  broker_ = std::move(*process);
  ui_.set_status(std::string(TEXT_BROKER_STARTING));
}

void OwnerController::review_permission() {
  const auto lifetime = positive_integer(ui_.field("lifetime_s"));
  const auto uses = positive_integer(ui_.field("uses"));
  // Both numbers must parse before anything is sent; the text fields go to the helper as typed.
  if (!lifetime || !uses) {
    ui_.set_status(std::string(TEXT_NUMBERS));
    return;
  }
  const nlohmann::json approval = {{"subject", ui_.field("subject")}, {"run", ui_.field("run")},
                                   {"origin", ui_.field("origin")},   {"class", ui_.verb()},
                                   {"lifetime_s", *lifetime},         {"uses", *uses}};
  request("prepare", {{"approval", approval}},
          weakly<const OwnerReply&>([this](const OwnerReply& reply) { review(reply); }));
}

// Shows what the helper prepared and asks for approval. A result that `read_preview` rejects ends
// here, before the owner could approve it.
void OwnerController::review(const OwnerReply& reply) {
  if (!reply.ok()) {
    report(reply);
    return;
  }
  const auto preview = read_preview(*reply.result);
  if (!preview) {
    ui_.set_status(std::string(TEXT_PREVIEW_INVALID));
    return;
  }
  // The answer sends just the id taken from the preview, so edits made to the entry fields after
  // the review play no part in the approval.
  ui_.alert(
      {"Allow browser permission?", preview_text(*preview), {"Cancel", "Approve"}, std::nullopt},
      weakly<std::size_t>([this, id = preview->approval_id](std::size_t button) {
        if (button != 1) {
          ui_.set_status(std::string(TEXT_APPROVAL_CANCELLED));
          return;
        }
        request("approve", {{"approval_id", id}},
                weakly<const OwnerReply&>([this](const OwnerReply& answer) { approved(answer); }));
      }));
}

void OwnerController::approved(const OwnerReply& reply) {
  // Reported first, so the summary stands when the reply holds no grant. The export steps below
  // replace it with their own texts.
  report(reply);
  if (!reply.ok()) return;
  const auto grant = reply.result->find("signed_grant");
  if (grant == reply.result->end()) return;
  // Only an object or an array makes a grant file; anything else was issued but cannot leave.
  if (!grant->is_object() && !grant->is_array()) {
    ui_.set_status(std::string(TEXT_EXPORT_FAILED));
    return;
  }
  std::string bytes;
  try {
    // Written out with an indent of two spaces before the panel opens; the callback keeps its own
    // copy, as the reply does not last until a file is chosen.
    bytes = grant->dump(2);
  } catch (const nlohmann::json::exception&) {
    return;
  }
  ui_.save_panel({"Save approved browser grant", "browser-grant.json",
                  "Give this signed grant to the named workload. It still needs its own private "
                  "key to sign each "
                  "command."},
                 weakly<std::optional<std::filesystem::path>>(
                     [this, bytes](std::optional<std::filesystem::path> chosen) {
                       if (!chosen) {
                         ui_.set_status(std::string(TEXT_EXPORT_CANCELLED));
                         return;
                       }
                       ui_.set_status(std::string(
                           export_grant(*chosen, bytes) ? TEXT_EXPORTED : TEXT_EXPORT_FAILED));
                     }));
}

}  // namespace qel::app::owner
