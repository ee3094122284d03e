/*
 * Drives the window in which the owner answers access requests and manages sessions. Every request
 * to the helper goes through call, which lets one run at a time and holds back at most one more
 * action. A timer fetches the lists; list_result stores them and redraws what changed. The chosen
 * entry is remembered by id and looked up again at each drawing, while form_ keeps the owner's
 * choices, so both outlast a redraw. The last failure stays in the status line until an action or
 * a forced refresh clears it.
 */
#include "app/owner/access/access_session.h"

#include "app/logic/graphemes.h"
#include "app/owner/access/items.h"
#include "app/owner/access/texts.h"

namespace qel::app::owner::access {
namespace {

// The final return serves access_list, the one other operation this class sends.
std::string_view running_text(const std::string& op) {
  if (op == "access_allow" || op == "access_resume") return TEXT_CONFIRMING;
  if (op == "access_pause") return TEXT_PAUSING;
  if (op == "access_end") return TEXT_ENDING;
  if (op == "access_prepare") return TEXT_CHECKING;
  if (op == "access_decline") return TEXT_DISMISSING;
  return TEXT_REFRESHING;
}

// An empty array passes. One element that is not an object fails the whole array, so the drawing
// code can look up members without testing each item again.
bool array_of_objects(const nlohmann::json& result, const char* key) {
  const auto found = result.find(key);
  if (found == result.end() || !found->is_array()) return false;
  return std::all_of(found->begin(), found->end(), [](const auto& item) { return item.is_object(); });
}

// The first item of `items` whose `id` is the text `id`.
const nlohmann::json* find_item(const nlohmann::json& items, const std::optional<std::string>& id) {
  // Without this test, no selection would equal the missing id of an incomplete item and select
  // it.
  if (!id) return nullptr;
  for (const auto& item : items)
    if (text_member(item, "id") == id) return &item;
  return nullptr;
}

}  // namespace

AccessSession::AccessSession(Setup setup, AccessView& view, Timers& timers)
    : setup_(std::move(setup)), view_(view), timers_(timers) {}

void AccessSession::status(const std::string& text) { view_.set_status(text); }

// May be called again for a window already shown: it refreshes each time but starts the timer
// once, since a second start would leave two chains of ticks running.
void AccessSession::show() {
  view_.present();
  refresh(false);
  if (timer_started_) return;
  timer_started_ = true;
  timers_.after(setup_.interval, weakly<>([this] { tick(); }));
}

// Sets the next tick whether or not it refreshed, so a hidden window or a running call skips one
// turn without ending the chain.
void AccessSession::tick() {
  if (view_.visible() && !working_) refresh(false);
  timers_.after(setup_.interval, weakly<>([this] { tick(); }));
}

// `working_` is true from here until the reply arrives. `done` gets failed replies too, so each
// caller tests ok() itself; the error text is already in the status line by then.
void AccessSession::call(const std::string& op, const nlohmann::json& args, Completion done) {
  if (working_) {
    // Lists are never queued, and one action waits at most; the others are dropped.
    if (op == "access_list" || queued_) return;
    // Holds copies, because the caller's arguments may be gone when it runs. It comes back through
    // call and so meets the same checks again.
    queued_ = weakly<>([this, op, args, done] { call(op, args, done); });
    if (allow_on_screen_) view_.set_allow_enabled(false);
    status(std::string(TEXT_FINISHING));
    return;
  }
  // A list refresh leaves the failure alone; otherwise the next tick would wipe the message before
  // the owner had read it.
  if (op != "access_list") last_failure_.reset();
  working_ = true;
  if (allow_on_screen_) view_.set_allow_enabled(false);
  status(std::string(running_text(op)));
  setup_.send(op, args, weakly<const OwnerReply&>([this, done](const OwnerReply& reply) {
                // Cleared before `done` runs, so that `done` can send a follow-up at once, as
                // prepare does with access_allow.
                working_ = false;
                // The Allow button goes back to what its form showed when it was drawn: the
                // form's checkboxes never change it, and pressing it checks the form.
                if (allow_on_screen_) view_.set_allow_enabled(allow_drawn_enabled_);
                if (!reply.ok()) {
                  last_failure_ = reply.error;
                  status(reply.error);
                }
                // The place is emptied before `done` runs. If `done` starts a follow-up, the
                // waiting action finds `working_` set and queues itself again; with the place
                // still taken it would be dropped.
                auto queued = std::exchange(queued_, nullptr);
                done(reply);
                if (queued) queued();
              }));
}

// A forced refresh forgets the last failure and redraws even when the lists are the same. During
// another call it does nothing.
void AccessSession::refresh(bool force) {
  if (working_) return;
  if (force) last_failure_.reset();
  call("access_list", nlohmann::json::object(),
       weakly<const OwnerReply&>([this, force](const OwnerReply& reply) { list_result(force, reply); }));
}

// On failure the lists from the last good reply stay on screen.
void AccessSession::list_result(bool force, const OwnerReply& reply) {
  if (!reply.ok()) return;
  const nlohmann::json& result = *reply.result;
  // Both lists are checked before either is stored, so a bad reply cannot replace just one of
  // them.
  if (!array_of_objects(result, "requests") || !array_of_objects(result, "sessions")) {
    status(std::string(TEXT_NOT_AVAILABLE));
    return;
  }
  requests_ = result["requests"];
  sessions_ = result["sessions"];
  const auto found = result.find("supported");
  const nlohmann::json supported =
      found != result.end() && found->is_object() ? *found : nlohmann::json::object();
  supported_ = Supported::from(supported);
  // A kept failure comes first, then the helper's own status, then the standing prompt.
  status(last_failure_.value_or(text_member(result, "owner_status").value_or(std::string(TEXT_CHOOSE))));
  // Keys sorted: member order inside the helper's objects does not count as a change.
  std::string state;
  // dump throws on text that is not valid UTF-8; an empty state then takes its place.
  try {
    state = nlohmann::json{{"requests", requests_}, {"sessions", sessions_}, {"supported", supported}}.dump();
  } catch (const nlohmann::json::exception&) {
    state.clear();
  }
  // An unforced reply with the same content leaves a request form on screen untouched.
  if (force || state != last_state_) {
    last_state_ = std::move(state);
    render_list();
    render_detail();
  } else if (find_item(sessions_, selected_)) {
    render_detail();  // the remaining time moves on
  }
}

// Items without an id are neither shown nor counted. With three more than LIST_LIMIT, the first
// LIST_LIMIT get entries and a closing line speaks of 3.
void AccessSession::render_list() {
  std::vector<ListItem> items;
  // At most LIST_LIMIT entries of a kind, then how many more the helper listed.
  const auto entries = [&](const nlohmann::json& listed, const auto& entry_of) {
    std::size_t shown = 0;
    for (const auto& item : listed) {
      const auto id = text_member(item, "id");
      if (!id) continue;
      // Counts on past the limit, since the difference is the number in the closing line.
      if (shown++ < LIST_LIMIT) items.push_back(entry_of(item, *id));
    }
    if (shown > LIST_LIMIT) items.push_back(TextLine{more_not_shown(shown - LIST_LIMIT)});
  };
  items.push_back(TextLine{"REQUESTS", 11, true});
  if (requests_.empty()) items.push_back(TextLine{std::string(TEXT_NO_REQUESTS)});
  // The handler keeps a copy of the request, because the next reply replaces `requests_` while the
  // entry is still on screen.
  entries(requests_, [&](const nlohmann::json& request, const std::string& id) {
    return ListEntry{identity(request), "access-request-" + id,
                     weakly<>([this, request] { select(request); })};
  });
  items.push_back(TextLine{"SESSIONS", 11, true});
  if (sessions_.empty()) items.push_back(TextLine{std::string(TEXT_NO_SESSIONS)});
  entries(sessions_, [&](const nlohmann::json& session, const std::string& id) {
    return ListEntry{identity(session), "access-session-" + id,
                     weakly<>([this, id] { select_session(id); })};
  });
  view_.show_list(items);
}

void AccessSession::render_detail() {
  Detail detail;
  // Cleared first and set again only by render_request, so call leaves the Allow button alone
  // while a session or the placeholder is shown.
  allow_on_screen_ = false;
  if (const auto* request = find_item(requests_, selected_)) {
    render_request(*request, detail);
  } else if (const auto* session = find_item(sessions_, selected_)) {
    render_session(*session, detail);
  } else {
    // Reached with nothing chosen, and also when the chosen entry has left both lists.
    detail.items = {TextLine{std::string(TEXT_PLACEHOLDER_TITLE), 27, true},
                    TextLine{std::string(TEXT_PLACEHOLDER_LEAD), 16},
                    TextLine{std::string(TEXT_PLACEHOLDER_BODY), 13}};
  }
  view_.show_detail(detail);
}

// Choosing a request starts a new form, even for the one already open. A redraw from list_result
// does not come through here and keeps the owner's ticks.
void AccessSession::select(const nlohmann::json& request) {
  selected_ = text_member(request, "id");
  form_ = RequestForm::select(request, supported_, now());
  render_detail();
}

void AccessSession::select_session(const std::string& id) {
  selected_ = id;
  render_detail();
}

// Draws the form from `form_`, and the checkbox handlers write back to it. Nothing is sent until a
// button is pressed.
void AccessSession::render_request(const nlohmann::json& request, Detail& detail) {
  const auto id = text_member(request, "id");
  if (!id) return;
  auto& items = detail.items;
  items.push_back(TextLine{"Allow " + identity(request) + "?", 25, true});
  if (const auto purpose = request.find("purpose"); purpose != request.end())
    if (const auto text = text_member(*purpose, "text"); text && !text->empty())
      items.push_back(TextLine{"Requested purpose: " + grapheme_prefix(*text, PURPOSE_LENGTH)});
  items.push_back(TextLine{"Websites", 13, true});
  if (const auto targets = request.find("targets"); targets != request.end() && targets->is_array())
    for (const auto& target : *targets) {
      // A website lacking either its id or its origin is left out.
      const auto target_id = text_member(target, "id");
      const auto origin = text_member(target, "origin");
      if (!target_id || !origin) continue;
      items.push_back(CheckBox{*origin, "access-target-" + *target_id,
                               form_.targets.contains(*target_id), true,
                               weakly<bool>([this, target = *target_id](bool on) {
                                 if (on)
                                   form_.targets.insert(target);
                                 else
                                   form_.targets.erase(target);
                               })});
    }
  items.push_back(TextLine{"What it can do", 13, true});
  const auto wanted = request.find("capabilities");
  // The order comes from CAPABILITY_ORDER, not from the request, and a requested name missing from
  // that list is not shown.
  for (const auto capability : CAPABILITY_ORDER) {
    const std::string name(capability);
    if (wanted == request.end() || !wanted->is_array() ||
        std::none_of(wanted->begin(), wanted->end(), [&](const auto& asked) { return asked == name; }))
      continue;
    // An unsupported capability stays visible but cannot be switched. The label is used without a
    // test, so each entry of CAPABILITY_ORDER needs one in capability_label.
    const bool supported = supported_.capabilities.contains(name);
    items.push_back(CheckBox{std::string(*capability_label(capability)) + (supported ? "" : " (unavailable)"),
                             "access-capability-" + name, form_.capabilities.contains(name), supported,
                             weakly<bool>([this, name](bool on) {
                               if (on)
                                 form_.capabilities.insert(name);
                               else
                                 form_.capabilities.erase(name);
                             })});
  }
  items.push_back(TextLine{"For how long", 13, true});
  items.push_back(DurationControl{form_.segments_enabled(), form_.segment()});
  // One reading of the clock serves the whole picker, so its bounds and value agree. Without a
  // custom end, 900 seconds in the form show an end 15 minutes from now.
  const TimePoint at = now();
  items.push_back(EndPicker{at + std::chrono::seconds(1), at + std::chrono::seconds(form_.maximum_duration),
                            form_.custom_end.value_or(at + std::chrono::seconds(form_.seconds)),
                            form_.custom_end.has_value()});
  if (supported_.assurance.contains("strict"))
    items.push_back(CheckBox{std::string(TEXT_STRICT), "access-strict", form_.assurance == "strict", true,
                             weakly<bool>([this](bool on) { form_.assurance = on ? "strict" : "standard"; })});
  // The owner gets a checkbox only when both ways are supported; with one or none, a line of text
  // says what will happen.
  const bool pauses = supported_.background.contains("pause_when_locked");
  const bool continues = supported_.background.contains("continue_approved");
  if (pauses && continues)
    items.push_back(CheckBox{std::string(TEXT_BACKGROUND), "access-background",
                             form_.background == "continue_approved", true, weakly<bool>([this](bool on) {
                               form_.background = on ? "continue_approved" : "pause_when_locked";
                             })});
  else if (continues)
    items.push_back(TextLine{std::string(TEXT_BACKGROUND_CONTINUES)});
  else if (pauses)
    items.push_back(TextLine{std::string(TEXT_BACKGROUND_PAUSES)});
  else
    items.push_back(TextLine{std::string(TEXT_BACKGROUND_UNAVAILABLE)});
  items.push_back(TextLine{std::string(TEXT_STANDARD_NOTE)});
  // Remembers the form's answer without `working_`, so a button drawn disabled during a call can
  // be enabled when that call ends.
  allow_drawn_enabled_ = form_.allow_enabled(supported_);
  detail.actions.push_back(ActionButton{form_.allow_title(), "access-allow",
                                        allow_drawn_enabled_ && !working_, true,
                                        weakly<>([this, id = *id] { prepare(id); })});
  detail.actions.push_back(
      ActionButton{"Not now", "access-not-now", true, false, weakly<>([this, id = *id] { decline(id); })});
  allow_on_screen_ = true;
}

void AccessSession::render_session(const nlohmann::json& session, Detail& detail) {
  // Actions name a session by `session_id`, while the lists are searched by `id`. Without the
  // former no button could work, so nothing is drawn but the message.
  const auto session_id = text_member(session, "session_id");
  if (!session_id) {
    last_failure_ = std::string(TEXT_SESSION_INCOMPLETE);
    status(*last_failure_);
    return;
  }
  const std::string state = text_member(session, "state").value_or("unknown");
  auto& items = detail.items;
  items.push_back(TextLine{identity(session), 25, true});
  items.push_back(TextLine{state_line(state), 16, true});
  // The remaining time is shown in these three states only, not for an ended or unknown one.
  const bool live = state == "running" || state == "paused" || state == "needs_approval";
  if (const auto expires = session.find("expires"); live && expires != session.end())
    if (const auto remaining = remaining_time(*expires, unix_seconds(now())))
      items.push_back(TextLine{*remaining});
  if (const auto targets = session.find("targets"); targets != session.end() && targets->is_array())
    for (const auto& target : *targets)
      if (const auto origin = text_member(target, "origin")) items.push_back(TextLine{*origin});
  if (const auto held = session.find("capabilities"); held != session.end() && held->is_array())
    for (const auto& capability : *held)
      if (capability.is_string())
        if (const auto label = capability_label(capability.get<std::string>()))
          items.push_back(TextLine{std::string(*label)});
  // `op` is kept as a bare pointer, so callers must pass a string literal, which outlives the
  // button.
  const auto button = [&](const char* title, const char* identifier, const char* op) {
    detail.actions.push_back(ActionButton{title, identifier, true, false,
                                          weakly<>([this, op, id = *session_id] { change(op, id); })});
  };
  // Approving a renewal and resuming a pause send the same operation. An unknown state gets no
  // button here, only "End access" below.
  if (state == "needs_approval") {
    items.push_back(TextLine{std::string(TEXT_NEEDS_APPROVAL)});
    button("Approve renewal…", "access-approve-renewal", "access_resume");
  } else if (state == "running") {
    button("Pause", "access-pause-resume", "access_pause");
  } else if (state == "paused") {
    button("Resume", "access-pause-resume", "access_resume");
  }
  if (state != "ended" && state != "expired") button("End access", "access-end", "access_end");
}

// Changes the picker and the title in place instead of drawing the whole form again.
void AccessSession::duration_changed(int segment, std::optional<TimePoint> picker) {
  form_.duration_changed(segment, picker, now());
  view_.set_end_picker_visible(form_.custom_end.has_value());
  view_.set_allow_title(form_.allow_title());
}

void AccessSession::end_changed(TimePoint end) {
  form_.custom_end = end;
  view_.set_allow_title(form_.allow_title());
}

// Allowing takes two calls: the first has the helper prepare an approval, the second confirms it
// by its id. The second is sent only if the helper's selection matches what was asked.
void AccessSession::prepare(const std::string& request_id) {
  auto prepared = prepare_arguments(form_, supported_, request_id, now());
  if (const auto* refusal = std::get_if<FormRefusal>(&prepared)) {
    // A refusal marked `kept` survives later list refreshes as the last failure; another lasts
    // until the next status text.
    if (refusal->kept) last_failure_ = refusal->text;
    status(refusal->text);
    return;
  }
  const auto arguments = std::get<nlohmann::json>(std::move(prepared));
  // The arguments are captured as sent, because the owner may change the form before the reply
  // arrives.
  call("access_prepare", arguments, weakly<const OwnerReply&>([this, arguments](const OwnerReply& reply) {
         if (!reply.ok()) return;
         const auto approval = text_member(*reply.result, "approval_id");
         if (!approval) return;
         const auto selection = reply.result->find("selection");
         if (selection == reply.result->end() || !echo_matches(*selection, arguments)) {
           last_failure_ = std::string(TEXT_SCOPE_CHANGED);
           status(*last_failure_);
           return;
         }
         call("access_allow", {{"approval_id", *approval}},
              weakly<const OwnerReply&>([this](const OwnerReply& allowed) {
                if (!allowed.ok()) return;
                const auto session = allowed.result->find("session");
                // Moves the selection from the request to the new session, so the forced refresh
                // can show its details once it is listed.
                selected_ = session != allowed.result->end() ? text_member(*session, "id") : std::nullopt;
                if (!working_) refresh(true);
              }));
       }));
}

// Success drops the selection, so the refresh that follows shows the placeholder.
void AccessSession::decline(const std::string& request_id) {
  call("access_decline", {{"request_id", request_id}}, weakly<const OwnerReply&>([this](const OwnerReply& reply) {
         if (!reply.ok()) return;
         selected_.reset();
         if (!working_) refresh(true);
       }));
}

// Serves pause, resume and end alike. The selection stays, so the forced refresh redraws the same
// session with its new state and buttons.
void AccessSession::change(const std::string& op, const std::string& session_id) {
  call(op, {{"session_id", session_id}}, weakly<const OwnerReply&>([this](const OwnerReply& reply) {
         if (!reply.ok() || working_) return;
         last_failure_.reset();
         refresh(true);
       }));
}

}  // namespace qel::app::owner::access
