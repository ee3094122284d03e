/*
 * Builds the owner's GTK windows and carries out what the owner controller asks of its user
 * interface: status text, alerts, save panels, the clipboard and the entry fields. The objects
 * come into being on first use: `show` makes the Access window, whose callbacks open the other two
 * windows and send requests through the controller. A button press calls a controller method,
 * which answers through the interface functions here. Alerts and save panels keep one pending
 * callback apiece, and it is taken out of its member before it runs. Test builds add an action
 * that drives the controls and a log of what was shown.
 */
#include "app/owner/gtk/owner_windows.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/logic/bundle.h"
#include "app/owner/access/gtk/access_window.h"
#include "app/owner/controller.h"
#include "app/owner/gio_helper.h"
#include "app/shell/window_frame.h"

namespace qel::app {

// The GTK side of `OwnerUi`. Its windows are built once and hidden on close, so the widget
// pointers kept here stay usable between showings.
class OwnerWindows final : public owner::OwnerUi {
 public:
  OwnerWindows() = default;
  ~OwnerWindows() override;
  // "Access…": made on first use, like everything here; centred on `main_window`.
  void show(GtkApplication* application, GtkWindow* main_window);
  // Built centred over `key`, the window the owner opened it from.
  void show_connection(GtkWindow* key);
  void show_diagnostics();
  void shutdown();

  // OwnerUi
  void set_status(const std::string& text) override;
  void alert(const owner::AlertSpec& alert, std::function<void(std::size_t)> answer) override;
  void save_panel(const owner::SavePanelSpec& panel,
                  std::function<void(std::optional<std::filesystem::path>)> chosen) override;
  std::uint64_t copy_secret(const std::string& text) override;
  void clear_clipboard_if_still(std::uint64_t copy) override;
  std::string field(const std::string& key) override;
  std::string verb() override;

 private:
  // The controller, made by the first call.
  owner::OwnerController& controller();
  GtkWidget* button(const char* label, const char* name, void (owner::OwnerController::*action)());
  GtkWindow* window(const char* title, int width, int height, GtkWidget* content);
  // Closes the open alert and passes the button's index to its callback; does nothing when no
  // alert is open.
  void answer_alert(std::size_t button);
  // Closes the open save panel and passes on the path, or nothing for a cancel.
  void choose(std::optional<std::filesystem::path> path);
#ifdef QEL_APP_TEST_HOOKS
  void install_test_actions();
  void test_record(const nlohmann::json& entry);
#endif

  // Set by `show`, before a window is built with it.
  GtkApplication* application_ = nullptr;
  // The launcher and the timers come before the controller, which keeps references to them and so
  // must be destroyed first.
  owner::GioLauncher launcher_;
  owner::GioTimers timers_;
  std::unique_ptr<owner::OwnerController> controller_;
  std::unique_ptr<owner::access::AccessWindow> access_;  // goes before the controller it uses
  GtkWindow* connection_ = nullptr;
  GtkWindow* panel_ = nullptr;
  // The owner window shown last, the parent of alerts and save panels.
  GtkWindow* sheet_host_ = nullptr;
  // The status label of the window built last. Showing an existing window again does not change
  // it.
  GtkLabel* status_ = nullptr;
  // The permission window's entries, by the names `review_permission` asks for.
  std::map<std::string, GtkEditable*> fields_;
  GtkDropDown* verb_ = nullptr;
  GtkWidget* alert_ = nullptr;
  // Set and cleared together with `alert_`.
  std::function<void(std::size_t)> answer_;
  GtkWidget* chooser_ = nullptr;  // a file chooser dialog, which can show the panel's message
  std::function<void(std::optional<std::filesystem::path>)> chosen_;
  // Our own reference to the provider last put on the clipboard. Holding it keeps its address from
  // being reused, so comparing pointers tells whether the clipboard still has our copy.
  GdkContentProvider* copied_ = nullptr;
  // Number of the latest copy; the first one is 1.
  std::uint64_t copies_ = 0;
};

namespace {

using Action = void (owner::OwnerController::*)();

// What a button calls when clicked. It lives on the heap and is freed with the signal connection.
struct ButtonAction {
  OwnerWindows* self;
  Action action;
};

// A column with a margin of 24 on its four sides, used as the content of a window.
GtkWidget* vertical(int spacing) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, spacing);
  gtk_widget_set_margin_start(box, 24);
  gtk_widget_set_margin_end(box, 24);
  gtk_widget_set_margin_top(box, 24);
  gtk_widget_set_margin_bottom(box, 24);
  gtk_widget_set_halign(box, GTK_ALIGN_FILL);
  return box;
}

GtkWidget* wrapping(const char* text) {
  GtkWidget* label = gtk_label_new(text);
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  return label;
}

GtkWidget* row(int spacing) { return gtk_box_new(GTK_ORIENTATION_HORIZONTAL, spacing); }

void accessible_label(GtkWidget* widget, const char* label) {
  // The -1 ends GTK's list of properties.
  gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, label, -1);
}

// Info.json's "QELBrowserOwnerConfig" and whether this is a preview build.
owner::OwnerEnvironment environment(const std::filesystem::path& resources) {
  std::ifstream file(resources / "Info.json");
  // Parsing without exceptions turns a missing or broken file into a value that is not an object,
  // which leaves no configuration and no preview.
  const auto info = nlohmann::json::parse(file, nullptr, false);
  std::optional<std::string> configuration;
  bool preview = false;
  if (info.is_object()) {
    if (const auto key = info.find("QELBrowserOwnerConfig"); key != info.end() && key->is_string())
      configuration = key->get<std::string>();
    // `rfind` with position 0 can match only at the start, so this tests for the prefix.
    if (const auto id = info.find("CFBundleIdentifier"); id != info.end() && id->is_string())
      preview = id->get<std::string>().rfind(LAB_PREFIX, 0) == 0;
  }
  return owner::OwnerEnvironment::from_process(configuration, preview);
}

}  // namespace

OwnerWindows::~OwnerWindows() {
  if (copied_) g_object_unref(copied_);
}

owner::OwnerController& OwnerWindows::controller() {
  if (!controller_) {
    std::error_code error;
    // The folders follow from the running executable: for /opt/x/bin/app the helpers are looked
    // for in /opt/x/bin and the resources in /opt/x/share/qel-terminal. The error code keeps a
    // failed lookup from throwing.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    owner::OwnerController::Setup setup;
    setup.executables = executable.parent_path();
    setup.environment = environment(setup.executables.parent_path() / "share" / "qel-terminal");
#ifdef QEL_APP_TEST_HOOKS
    // Lets tests shorten the waits; the values are in milliseconds.
    if (const char* value = std::getenv("QEL_TEST_OWNER_TIMEOUT_MS"))
      setup.request_timeout = std::chrono::milliseconds(std::atol(value));
    if (const char* value = std::getenv("QEL_TEST_OWNER_CLIPBOARD_MS"))
      setup.clipboard_delay = std::chrono::milliseconds(std::atol(value));
#endif
    controller_ =
        std::make_unique<owner::OwnerController>(std::move(setup), launcher_, timers_, *this);
  }
  return *controller_;
}

// Does not make a controller just to shut it down.
void OwnerWindows::shutdown() {
  if (controller_) controller_->shutdown();
}

// Makes a button that runs `action` on the controller. A null `name` leaves GTK's default name in
// place.
GtkWidget* OwnerWindows::button(const char* label, const char* name, Action action) {
  GtkWidget* widget = gtk_button_new_with_label(label);
  if (name) gtk_widget_set_name(widget, name);
  // The controller is looked up at the click, so building a button does not create it. GLib frees
  // the ButtonAction through the last function when the handler goes away.
  g_signal_connect_data(
      widget, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
        auto* target = static_cast<ButtonAction*>(data);
        (target->self->controller().*(target->action))();
      }),
      new ButtonAction{this, action},
      [](gpointer data, GClosure*) { delete static_cast<ButtonAction*>(data); }, GConnectFlags(0));
  return widget;
}

// Makes a window without showing it, so the caller can store its pointers first.
GtkWindow* OwnerWindows::window(const char* title, int width, int height, GtkWidget* content) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new());
  gtk_window_set_application(window, application_);
  gtk_window_set_title(window, title);
  gtk_window_set_default_size(window, width, height);
  gtk_window_set_hide_on_close(window, TRUE);  // built once, kept when closed
  gtk_window_set_child(window, content);
  return window;
}

// The first call builds the Access window with its callbacks; later calls show the same one again,
// still tied to the main window of the first call.
void OwnerWindows::show(GtkApplication* application, GtkWindow* main_window) {
  application_ = application;
#ifdef QEL_APP_TEST_HOOKS
  install_test_actions();
#endif
  if (!access_) {
    owner::access::AccessWindow::Setup setup;
    // Requests go through `controller()`, so the first one sent creates the controller if nothing
    // else has.
    setup.session.send = [this](const std::string& op, const nlohmann::json& args, owner::Completion done) {
      controller().request(op, args, std::move(done));
    };
    // Its button is in the Access window, the key window when it is pressed.
    setup.session.connection = [this] { show_connection(access_ ? access_->window() : nullptr); };
    setup.session.diagnostics = [this] { show_diagnostics(); };
    setup.application = application;
    // The main window lives as long as the application.
    setup.place = [main_window](GtkWindow* window) { centre_when_mapped(window, main_window); };
    // Shared by the two callbacks below: closing stores the window's frame, and showing it again
    // moves it back there. It is empty until the first close, and then nothing is moved. The size
    // is not restored, just the position.
    auto left_at = std::make_shared<std::optional<Rect>>();
    setup.closing = [left_at](GtkWindow* window) { *left_at = outer_frame(window); };
    setup.reshown = [left_at](GtkWindow* window) {
      if (const auto frame = *left_at)
        when_framed(window, [window, frame](const Rect&) { move_outer_frame(window, frame->x, frame->y); });
    };
#ifdef QEL_APP_TEST_HOOKS
    setup.session.interval = std::chrono::milliseconds(
        std::atol(std::getenv("QEL_TEST_ACCESS_INTERVAL_MS") ? std::getenv("QEL_TEST_ACCESS_INTERVAL_MS") : "5000"));
    setup.status_observer = [this](const std::string& text) { test_record({{"access_status", text}}); };
#endif
    // Keeps a reference to `timers_`, which is declared earlier and so outlives it.
    access_ = std::make_unique<owner::access::AccessWindow>(std::move(setup), timers_);
  }
  access_->show();
}

void OwnerWindows::show_connection(GtkWindow* key) {
  // An existing window is brought forward as it is. Alerts move to it, but no new status request
  // is sent.
  if (connection_) {
    sheet_host_ = connection_;
    gtk_window_present(connection_);
    return;
  }
  // Looked up before the new window is presented, so the window found is the one the owner was
  // using.
  if (!key && application_) key = gtk_application_get_active_window(application_);
  GtkWidget* box = vertical(18);
  gtk_widget_set_halign(box, GTK_ALIGN_START);
  GtkWidget* heading = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(heading),
                       "<span size='23pt' weight='semibold'>Connect once. Stay in control.</span>");
  gtk_label_set_xalign(GTK_LABEL(heading), 0);
  gtk_box_append(GTK_BOX(box), heading);
  gtk_box_append(
      GTK_BOX(box),
      wrapping("Connect your owner identity and browser. Workloads then request access in the "
               "Access panel; connecting alone gives them no website access."));
  // The buttons appear in the order listed. Each is aligned to the start so that it keeps its
  // natural width instead of filling the column.
  for (GtkWidget* widget :
       {button("Set up owner connection…", "access-setup-owner",
               &owner::OwnerController::configure_owner),
        button("Start browser connection", "access-start-browser",
               &owner::OwnerController::start_browser),
        button("Pair browser…", "access-pair-browser", &owner::OwnerController::pair_browser)}) {
    gtk_widget_set_halign(widget, GTK_ALIGN_START);
    gtk_box_append(GTK_BOX(box), widget);
  }
  // This text stands until the first status reaches `set_status`.
  GtkWidget* status = wrapping("Checking connection…");
  gtk_widget_add_css_class(status, "dim-label");
  accessible_label(status, "Browser connection status");
  gtk_box_append(GTK_BOX(box), status);
  connection_ = window("Browser connection", 540, 330, box);
  // The label and the sheet parent are set before `window_built`, because the status it asks for
  // is written to `status_`.
  status_ = GTK_LABEL(status);
  sheet_host_ = connection_;
  gtk_window_present(connection_);
  centre_when_mapped(connection_, key);
  controller().window_built();
}

// Builds the window for approving a permission by hand, or brings the existing one forward without
// a new status request.
void OwnerWindows::show_diagnostics() {
  if (panel_) {
    sheet_host_ = panel_;
    gtk_window_present(panel_);
    return;
  }
  GtkWidget* box = vertical(12);
  gtk_box_append(
      GTK_BOX(box),
      wrapping("Allow one workload key and run to use one website. A room message or agent "
               "name does not grant access."));
  // The keys must match those `review_permission` reads and sends. Under a different key `field`
  // would find no entry and return an empty text. The same key also forms the widget's name, such
  // as "browser-owner-uses".
  const struct {
    const char *key, *label, *initial;
  } entries[] = {
      {"subject", "Workload public key (64 hex)", ""},
      {"run", "Run ID (64 hex)", ""},
      {"origin", "Website origin", "https://"},
      {"lifetime_s", "Lifetime in seconds", "300"},
      {"uses", "Maximum commands", "20"},
  };
  for (const auto& entry : entries) {
    GtkWidget* line = row(10);
    GtkWidget* label = gtk_label_new(entry.label);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_size_request(label, 205, -1);
    GtkWidget* field = gtk_entry_new();
    gtk_editable_set_text(GTK_EDITABLE(field), entry.initial);
    gtk_widget_set_size_request(field, 340, -1);
    gtk_widget_set_name(field, ("browser-owner-" + std::string(entry.key)).c_str());
    // The visible label is a separate widget, so the entry needs its name for screen readers set
    // here.
    accessible_label(field, entry.label);
    // Made into strings because comparing the pointers would not compare the text.
    if (std::string(entry.key) == "subject" || std::string(entry.key) == "run")
      gtk_widget_add_css_class(field, "monospace");
    gtk_box_append(GTK_BOX(line), label);
    gtk_box_append(GTK_BOX(line), field);
    gtk_box_append(GTK_BOX(box), line);
    // From here on `field` can read the entry.
    fields_[entry.key] = GTK_EDITABLE(field);
  }
  GtkWidget* permission = row(20);
  gtk_box_append(GTK_BOX(permission), gtk_label_new("Permission"));
  // The chosen word is what `verb` returns and the request sends as "class", so it is more than a
  // display text. The null ends the list for GTK.
  const char* verbs[] = {"read", "act", "navigate", nullptr};
  verb_ = GTK_DROP_DOWN(gtk_drop_down_new_from_strings(verbs));
  gtk_widget_set_name(GTK_WIDGET(verb_), "browser-owner-class");
  accessible_label(GTK_WIDGET(verb_), "Allowed action class");
  gtk_box_append(GTK_BOX(permission), GTK_WIDGET(verb_));
  gtk_box_append(GTK_BOX(box), permission);
  GtkWidget* setup = row(10);
  gtk_box_append(GTK_BOX(setup), button("Set up owner connection…", "browser-owner-configure",
                                        &owner::OwnerController::configure_owner));
  gtk_box_append(GTK_BOX(setup), button("Start gated browser", "browser-owner-start",
                                        &owner::OwnerController::start_browser));
  gtk_box_append(GTK_BOX(box), setup);
  GtkWidget* actions = row(10);
  gtk_box_append(GTK_BOX(actions), button("Review permission…", "browser-owner-review",
                                          &owner::OwnerController::review_permission));
  gtk_box_append(GTK_BOX(actions), button("Pair browser…", "browser-owner-pair",
                                          &owner::OwnerController::pair_browser));
  // This button and the next have no widget name, so tests find them by their label.
  gtk_box_append(GTK_BOX(actions),
                 button("Refresh status", nullptr, &owner::OwnerController::refresh_status));
  gtk_box_append(GTK_BOX(actions),
                 button("Revoke all…", nullptr, &owner::OwnerController::revoke_all));
  gtk_box_append(GTK_BOX(box), actions);
  GtkWidget* status = wrapping("Connecting to the owner helper…");
  accessible_label(status, "Browser authority status");
  gtk_box_append(GTK_BOX(box), status);
  panel_ = window("Browser permissions — owner approval", 620, 510, box);
  // Status texts go to this label from now on, and alerts to this window. Both are set before the
  // status request below.
  status_ = GTK_LABEL(status);
  sheet_host_ = panel_;
  gtk_window_present(panel_);
  centre_when_mapped(panel_, nullptr);
  controller().window_built();
}

void OwnerWindows::set_status(const std::string& text) {
  // Before a window is built there is nowhere to show the text, and it is dropped.
  if (!status_) return;
  gtk_label_set_text(status_, text.c_str());
#ifdef QEL_APP_TEST_HOOKS
  test_record({{"status", text}});
#endif
}

// Shows one modal alert and keeps `answer` until a button is pressed, the dialog is closed or a
// newer alert takes its place.
void OwnerWindows::alert(const owner::AlertSpec& spec, std::function<void(std::size_t)> answer) {
  if (alert_) answer_alert(0);  // one alert at a time: an older one counts as dismissed
  // The text goes through "%s", so a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(sheet_host_, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_NONE, "%s", spec.message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           spec.informative.c_str());
  // The response ids are the button indexes: for {"Cancel", "Revoke all"} they are 0 and 1, the
  // numbers the controller compares with.
  for (std::size_t i = 0; i < spec.buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), spec.buttons[i].c_str(), static_cast<int>(i));
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  if (spec.secret) {
    // A password entry shows the token masked.
    GtkWidget* entry = gtk_password_entry_new();
    gtk_editable_set_text(GTK_EDITABLE(entry), spec.secret->c_str());
    gtk_editable_set_editable(GTK_EDITABLE(entry), FALSE);
    gtk_widget_set_size_request(entry, 480, 24);
    gtk_widget_set_name(entry, "executor-pairing-token");
    accessible_label(entry, "Executor pairing token");
    gtk_box_append(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry);
  }
  // GTK's own response ids are negative, such as -4 for a closed dialog, and so become 0.
  g_signal_connect(
      dialog, "response", G_CALLBACK(+[](GtkDialog*, int response, gpointer self) {
        // Escape and closing the dialog answer the first button.
        static_cast<OwnerWindows*>(self)->answer_alert(response > 0 ? std::size_t(response) : 0);
      }),
      this);
  // Stored before the dialog is presented, so a response finds its callback.
  alert_ = dialog;
  answer_ = std::move(answer);
#ifdef QEL_APP_TEST_HOOKS
  // The log records whether there is a secret, not its text.
  test_record({{"alert", spec.message},
               {"informative", spec.informative},
               {"buttons", spec.buttons},
               {"secret", spec.secret.has_value()}});
#endif
  gtk_window_present(GTK_WINDOW(dialog));
}

void OwnerWindows::answer_alert(std::size_t button) {
  if (!alert_) return;
  // `alert_` is cleared before the dialog is destroyed, so a response raised meanwhile finds no
  // open alert.
  gtk_window_destroy(GTK_WINDOW(std::exchange(alert_, nullptr)));
  // The callback is taken out before it runs, so it can open another alert without having its own
  // callback overwritten or called twice.
  if (auto answer = std::exchange(answer_, nullptr)) answer(button);
}

void OwnerWindows::save_panel(const owner::SavePanelSpec& panel,
                              std::function<void(std::optional<std::filesystem::path>)> chosen) {
  // One panel at a time: an older one counts as cancelled, and its callback runs before the new
  // one is set up.
  if (chooser_) choose(std::nullopt);
  // GtkFileChooserNative has no place for a message; the dialog shows it above the chooser.
  chooser_ = gtk_file_chooser_dialog_new(panel.title.c_str(), sheet_host_,
                                         GTK_FILE_CHOOSER_ACTION_SAVE, "Cancel",
                                         GTK_RESPONSE_CANCEL, "Save", GTK_RESPONSE_ACCEPT, nullptr);
  // A reference of our own keeps the pointer valid until `choose` gives it up.
  g_object_ref_sink(chooser_);
  gtk_window_set_modal(GTK_WINDOW(chooser_), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(chooser_), GTK_RESPONSE_ACCEPT);
  if (!panel.message.empty()) {
    GtkWidget* message = gtk_label_new(panel.message.c_str());
    gtk_label_set_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_xalign(GTK_LABEL(message), 0);
    gtk_widget_set_margin_start(message, 12);
    gtk_widget_set_margin_end(message, 12);
    gtk_widget_set_margin_top(message, 12);
    gtk_box_prepend(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(chooser_))), message);
  }
  // The suggested file name, which the owner can change.
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser_), panel.name.c_str());
  chosen_ = std::move(chosen);
  g_signal_connect(chooser_, "response",
                   G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer self) {
                     std::optional<std::filesystem::path> path;
                     // Other responses leave `path` empty, which the callback takes as a cancel.
                     // So does a chosen place without a local path, for which GLib returns null.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
                       if (char* local = file ? g_file_get_path(file) : nullptr) {
                         path = local;
                         g_free(local);
                       }
                       // The chooser returned a reference that is ours to drop.
                       if (file) g_object_unref(file);
                     }
                     static_cast<OwnerWindows*>(self)->choose(path);
                   }),
                   this);
#ifdef QEL_APP_TEST_HOOKS
  test_record({{"save_panel", panel.title}, {"name", panel.name}, {"message", panel.message}});
  if (std::getenv("QEL_TEST_OWNER_LOG")) return;  // the test answers through its action
#endif
  gtk_window_present(GTK_WINDOW(chooser_));
}

void OwnerWindows::choose(std::optional<std::filesystem::path> path) {
  if (!chooser_) return;
  // Destroyed first and released after, so the object is still there while the window closes.
  gtk_window_destroy(GTK_WINDOW(chooser_));
  g_object_unref(std::exchange(chooser_, nullptr));
  // As in `answer_alert`, the callback is taken out before it runs, so it can open another panel.
  if (auto chosen = std::exchange(chosen_, nullptr)) chosen(std::move(path));
}

std::uint64_t OwnerWindows::copy_secret(const std::string& text) {
  GdkClipboard* clipboard = gdk_display_get_clipboard(gdk_display_get_default());
  // Copies the text, so the clipboard does not depend on the caller's string.
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GdkContentProvider* provider =
      gdk_content_provider_new_for_bytes("text/plain;charset=utf-8", bytes);
  g_bytes_unref(bytes);
  // The clipboard takes its own reference; the one from creating the provider is kept in
  // `copied_`.
  gdk_clipboard_set_content(clipboard, provider);
  // The former provider is released once the new one has replaced it on the clipboard.
  if (copied_) g_object_unref(copied_);
  copied_ = provider;
  return ++copies_;
}

// Both the number and the provider must match. If the token is copied twice, the timer of copy 1
// finds `copies_` at 2 and does nothing, and the timer of copy 2 clears it. After a copy in
// another program the clipboard has no local content, so the pointers differ.
void OwnerWindows::clear_clipboard_if_still(std::uint64_t copy) {
  GdkClipboard* clipboard = gdk_display_get_clipboard(gdk_display_get_default());
  // Anything copied since (here or in another program) is left alone.
  const bool ours = copy == copies_ && copied_ && gdk_clipboard_get_content(clipboard) == copied_;
  if (ours) gdk_clipboard_set_content(clipboard, nullptr);
#ifdef QEL_APP_TEST_HOOKS
  test_record({{"clipboard", ours ? "cleared" : "kept"}});
#endif
}

std::string OwnerWindows::field(const std::string& key) {
  // An unknown key, or a call before the permission window was built, gives an empty text.
  const auto found = fields_.find(key);
  return found == fields_.end() ? std::string() : gtk_editable_get_text(found->second);
}

std::string OwnerWindows::verb() {
  // Without a drop-down or a selection the answer is "read", the first entry of the list.
  if (!verb_) return "read";
  GObject* item = G_OBJECT(gtk_drop_down_get_selected_item(verb_));
  return item ? gtk_string_object_get_string(GTK_STRING_OBJECT(item)) : "read";
}

#ifdef QEL_APP_TEST_HOOKS
// Test builds only: the window tests press controls by name or label, answer alerts and save
// panels, and read what the owner would see from QEL_TEST_OWNER_LOG (never the token itself).
void OwnerWindows::test_record(const nlohmann::json& entry) {
  // Adds one JSON object per line. The file is opened and closed for each entry, so a test can
  // read it as soon as it is written. Without the variable nothing is recorded.
  if (const char* path = std::getenv("QEL_TEST_OWNER_LOG"))
    std::ofstream(path, std::ios::app) << entry.dump() << "\n";
}

void OwnerWindows::install_test_actions() {
  // `show` calls this each time, but the action is added just once.
  if (g_action_map_lookup_action(G_ACTION_MAP(application_), "test-owner")) return;
  GSimpleAction* action = g_simple_action_new("test-owner", G_VARIANT_TYPE_STRING);
  g_signal_connect(
      action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
        auto* self = static_cast<OwnerWindows*>(data);
        const std::string command = g_variant_get_string(parameter, nullptr);
        // A command is a verb and a value split at the first colon, so the value may hold more of
        // them: "field:run=a:b" gives "field" and "run=a:b". Without a colon the whole text is the
        // verb and the value is empty.
        const auto colon = command.find(':');
        const std::string verb = command.substr(0, colon);
        const std::string value = colon == std::string::npos ? "" : command.substr(colon + 1);
        if (verb == "answer")
          self->answer_alert(std::stoul(value));
        else if (verb == "save")
          self->choose(value.empty() ? std::nullopt : std::optional<std::filesystem::path>(value));
        else if (verb == "copy-other")
          gdk_clipboard_set_text(gdk_display_get_clipboard(gdk_display_get_default()),
                                 value.c_str());
        else if (verb == "ping")
          self->test_record({{"pong", value}});
        else if (verb == "field") {
          // Splits at the first equals sign, so the text to enter may contain others.
          const auto equals = value.find('=');
          auto found = self->fields_.find(value.substr(0, equals));
          if (found != self->fields_.end())
            gtk_editable_set_text(found->second, value.substr(equals + 1).c_str());
        } else if (verb == "fill") {
          // The value gives a length: "fill:run=64" enters 64 letters a, which also count as hex
          // digits.
          const auto equals = value.find('=');
          auto found = self->fields_.find(value.substr(0, equals));
          if (found != self->fields_.end())
            gtk_editable_set_text(found->second,
                                  std::string(std::stoul(value.substr(equals + 1)), 'a').c_str());
        } else if (verb == "until") {
          if (self->access_)
            self->access_->choose_end(owner::access::TimePoint(std::chrono::seconds(std::stoll(value))));
        } else if (verb == "describe-access") {
          // The tag comes back in the log entry, so a test can tell which request it answers.
          if (self->access_) self->test_record({{"access", self->access_->describe()}, {"tag", value}});
        } else if (verb == "close-access") {
          if (self->access_ && self->access_->window()) gtk_window_close(self->access_->window());
        } else if (verb == "activate") {
          GtkWindow* access = self->access_ ? self->access_->window() : nullptr;
          // The windows are searched in this order. A label found in both the connection and the
          // permission window, such as "Pair browser…", is pressed in the connection window.
          for (GtkWindow* window : {access, self->connection_, self->panel_}) {
            if (!window) continue;
            // Walks the widget tree with a stack of its own. Children are pushed in order and
            // taken from the back, so the last sibling is looked at first.
            std::vector<GtkWidget*> stack{GTK_WIDGET(window)};
            while (!stack.empty()) {
              GtkWidget* widget = stack.back();
              stack.pop_back();
              bool named =
                  value == gtk_widget_get_name(widget) ||
                  (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget)) &&
                   value == gtk_button_get_label(GTK_BUTTON(widget)));
              // In GTK 4 a check button is not a GtkButton, so its label is read and its state
              // switched through separate calls.
              const bool check = GTK_IS_CHECK_BUTTON(widget);
              if (check && gtk_check_button_get_label(GTK_CHECK_BUTTON(widget)) &&
                  value == gtk_check_button_get_label(GTK_CHECK_BUTTON(widget)))
                named = true;
              // A match on some other kind of widget presses nothing, and the search goes on into
              // its children.
              if (named && (GTK_IS_BUTTON(widget) || check)) {
                // As a person would: a disabled control does not answer.
                if (!gtk_widget_is_sensitive(widget))
                  self->test_record({{"refused", value}});
                else if (check)
                  gtk_check_button_set_active(GTK_CHECK_BUTTON(widget),
                                              !gtk_check_button_get_active(GTK_CHECK_BUTTON(widget)));
                else
                  g_signal_emit_by_name(widget, "clicked");
                // Ends the whole search: one command presses one control, and the widgets still on
                // the stack may have changed through the press.
                return;
              }
              for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
                   child = gtk_widget_get_next_sibling(child))
                stack.push_back(child);
            }
          }
        }
      }),
      this);
  // The application keeps its own reference, so ours is dropped next.
  g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
  g_object_unref(action);
}
#endif

BrowserOwnerController::BrowserOwnerController() = default;
// Defined here, where OwnerWindows is a complete type, as destroying `windows_` needs it.
BrowserOwnerController::~BrowserOwnerController() = default;

// The windows object is made on the first call and kept for later ones.
void BrowserOwnerController::show(GtkApplication* application, GtkWindow* main_window) {
  if (!windows_) windows_ = std::make_unique<OwnerWindows>();
  windows_->show(application, main_window);
}

void BrowserOwnerController::shutdown() {
  // If nothing was ever shown there is no helper or broker to end.
  if (windows_) windows_->shutdown();
}

}  // namespace qel::app
