#include "session/dispatch.h"

#include <thread>

#include "core/ticket.h"
#include "core/view_id.h"
#include "protocol/codec.h"
#include "session/output_intake.h"
#include "session/random.h"

namespace qel::session {
namespace {

namespace op = protocol::op;
namespace response = protocol::response;
using protocol::Response;

constexpr std::chrono::milliseconds kWriterWait{1000};
constexpr std::chrono::milliseconds kWriterStep{2};
// How long an input may wait for the program to read what came before a key that signals it;
// with the writer's wait it stays well within the 3 s in which clients expect the answer.
constexpr std::chrono::milliseconds kTypingWait{1500};

Response ack(bool duplicate = false) { return response::Ack{duplicate}; }
Response error(std::string_view text) { return error_response(std::string(text)); }

// The writer, tried every 2 ms for up to 1 s: a program that does not read its input keeps an
// earlier write blocked, and no request may wait on it for longer.
std::optional<Locked<PtyWriter>::Guard> take_writer(State& state) {
  auto give_up = Clock::now() + kWriterWait;
  while (true) {
    if (auto writer = state.writer.try_lock()) return writer;
    if (Clock::now() >= give_up) return std::nullopt;
    std::this_thread::sleep_for(kWriterStep);
  }
}

Response status(State& state, std::string_view session_id) {
  return response::Status{protocol::PROTOCOL_VERSION, std::string(session_id), state.pid,
                          state.exited.load(std::memory_order_acquire)};
}

Response screen(State& state) {
  // Finished is taken first: once it is true, all output has been queued for the screen.
  bool finished = state.finished();
  // The screen as of all output read before this request: no client sees a screen older than
  // output it has already read.
  state.screen_feed.wait_applied();
  response::Screen answer;
  {
    auto screen = state.screen.lock();
    auto dimensions = screen->dimensions();
    auto cursor = screen->cursor();
    answer.cols = dimensions.columns;
    answer.rows = dimensions.rows;
    answer.lines = screen->lines();
    answer.cursor_col = cursor.column;
    answer.cursor_row = cursor.row;
    answer.exited = finished;
  }
  Response result = std::move(answer);
  if (protocol::encode(result).size() > protocol::FRAME_LIMIT) return error(kScreenTooLarge);
  return result;
}

Response read(State& state, std::uint64_t after) {
  // Finished is taken before the read, so `exited` is never reported with bytes still unsent.
  bool finished = state.finished();
  auto chunk = state.history.lock()->read(after, kReadSize);
  if (!chunk) return error(chunk.message());
  return response::Output{chunk->start, chunk->next, chunk->gap, std::move(chunk->data), finished};
}

Response read_frame(State& state, std::uint64_t after) {
  bool finished = state.finished();
  auto frame = state.history.lock()->read_frame(after, kReadSize);
  if (!frame) return error(frame.message());
  return state.frame(std::move(frame).value(), finished);
}

Response hello(State& state, const op::Hello& request) {
  std::uint64_t now = state.now_ms();
  auto presence = state.presence.lock();
  auto said = presence->hello(now, request.view, request.label, request.kind);
  if (!said) return error(said.message());
  return core::presence_response(presence->snapshot(now), now);
}

Response input(State& state, const op::Input& request) {
  if (state.exited.load(std::memory_order_acquire)) return error(kSessionExited);
  auto writer = take_writer(state);
  if (!writer) return error(kWriterBusy);
  {
    auto controls = state.controls.lock();
    auto prepared =
        controls->controller.prepare(request.generation, request.sequence, request.data);
    if (!prepared) return error(prepared.message());
    if (*prepared) return ack(true);
  }
  const auto delivery = (*writer)->write_as_typed(request.data, Clock::now() + kTypingWait);
  if (!delivery) return error(kInputOutcomeUnknown);
  if (*delivery == PtyWriter::Delivery::not_read) {
    state.controls.lock()->controller.withdraw();
    return error(kWriterBusy);
  }
  if ((*writer)->backlogged()) state.backlogged.notify_one();
  std::uint64_t now = state.now_ms();
  {
    // The person's keystroke holds programs' sends back for the quiet time, as a human send.
    auto controls = state.controls.lock();
    controls->controller.written();
    controls->inputs.typed(now);
  }
  state.presence.lock()->input(now);
  return ack();
}

Response send(State& state, const op::Send& request) {
  if (state.exited.load(std::memory_order_acquire)) return error(kSessionExited);
  if (!core::Inputs::valid(request.source, request.id)) return error(kInvalidSourceOrId);
  auto writer = take_writer(state);
  if (!writer) return error(kWriterBusy);
  std::uint64_t now = state.now_ms();
  {
    auto controls = state.controls.lock();
    auto decision =
        controls->inputs.decide(request.source, request.id, request.human, request.data, now);
    switch (decision.kind) {
      case core::DecisionKind::Duplicate:
        return ack(true);
      case core::DecisionKind::Conflict:
        return error(kSendIdReused);
      case core::DecisionKind::Wait:
        return response::Wait{decision.retry_after_ms};
      case core::DecisionKind::Go:
        break;
    }
  }
  const auto delivery = (*writer)->write_as_typed(request.data, Clock::now() + kTypingWait);
  if (!delivery) return error(kInputOutcomeUnknown);
  if (*delivery == PtyWriter::Delivery::not_read) return error(kWriterBusy);
  if ((*writer)->backlogged()) state.backlogged.notify_one();
  state.controls.lock()->inputs.written(request.source, request.id, request.human, request.data,
                                        now);
  if (request.human) state.presence.lock()->input(now);
  return ack();
}

// Called with the controls held: resizes the terminal, then the history (a new geometry epoch)
// and the screen, and wakes subscriptions once the lock is released.
Response resize(State& state, Controls& controls, std::uint16_t cols, std::uint16_t rows) {
  {
    // The history lock keeps the reader out from the terminal's resize to the new mark, so the
    // screen, which follows the history's order, changes size at the same place of the output.
    auto history = state.history.lock();
    auto resized = controls.master.resize(cols, rows);
    if (!resized) return error(resized.message());
    resize_output(state, *history, cols, rows);
  }
  state.notify();
  return ack();
}

// The operations that need the control lock, answered while holding it.
Response controlled(State& state, protocol::Operation& operation) {
  auto controls = state.controls.lock();
  std::uint64_t now = state.now_ms();
  return std::visit(
      [&](auto& request) -> Response {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, op::Acquire> || std::is_same_v<T, op::AcquireAs>) {
          std::optional<std::string> view;
          if constexpr (std::is_same_v<T, op::AcquireAs>) {
            if (!core::valid_view_id(request.view)) return error(core::kInvalidViewId);
            view = request.view;
          }
          auto generation = controls->controller.acquire(request.takeover);
          if (!generation) return error(generation.message());
          state.presence.lock()->took(now, std::move(view));
          return response::Lease{*generation};
        } else if constexpr (std::is_same_v<T, op::Release>) {
          auto released = controls->controller.release(request.generation);
          if (!released) return error(released.message());
          state.presence.lock()->cleared();
          return ack();
        } else if constexpr (std::is_same_v<T, op::CheckControl>) {
          auto checked = controls->controller.check(request.generation);
          if (!checked) return error(checked.message());
          return ack();
        } else if constexpr (std::is_same_v<T, op::OfferHandoff>) {
          auto random = random_bytes<32>();
          if (!random) return error(random.message());
          std::string ticket = core::handoff_ticket(*random);
          auto offered = controls->controller.offer_handoff(request.generation, ticket,
                                                            State::control_seconds(*controls));
          if (!offered) return error(offered.message());
          return response::Handoff{std::move(ticket), core::Controller::kHandoffSeconds};
        } else if constexpr (std::is_same_v<T, op::AcceptHandoff>) {
          auto generation = controls->controller.accept_handoff(request.ticket,
                                                                State::control_seconds(*controls));
          if (!generation) return error(generation.message());
          return response::Lease{*generation};
        } else if constexpr (std::is_same_v<T, op::CancelHandoff>) {
          auto cancelled = controls->controller.cancel_handoff(request.generation);
          if (!cancelled) return error(cancelled.message());
          return ack();
        } else if constexpr (std::is_same_v<T, op::Resize>) {
          auto checked = controls->controller.check(request.generation);
          if (!checked) return error(checked.message());
          return resize(state, *controls, request.cols, request.rows);
        } else if constexpr (std::is_same_v<T, op::Focus>) {
          if (!core::valid_view_id(request.source)) return error(kInvalidSource);
          controls->inputs.focus(request.source);
          return ack();
        } else if constexpr (std::is_same_v<T, op::ResizeAs>) {
          if (!core::valid_view_id(request.source)) return error(kInvalidSource);
          if (!controls->inputs.may_resize(request.source)) {
            return response::Resized{false, controls->inputs.active()};
          }
          Response resized = resize(state, *controls, request.cols, request.rows);
          if (std::holds_alternative<response::Error>(resized)) return resized;
          return response::Resized{true, request.source};
        } else {
          return error(kNotServedByKeeper);
        }
      },
      operation);
}

}  // namespace

Response dispatch(State& state, std::string_view session_id, protocol::Operation operation) {
  return std::visit(
      [&](auto& request) -> Response {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, op::Status>) {
          return status(state, session_id);
        } else if constexpr (std::is_same_v<T, op::Screen>) {
          return screen(state);
        } else if constexpr (std::is_same_v<T, op::Read>) {
          return read(state, request.after);
        } else if constexpr (std::is_same_v<T, op::ReadFrame>) {
          return read_frame(state, request.after);
        } else if constexpr (std::is_same_v<T, op::Input>) {
          return input(state, request);
        } else if constexpr (std::is_same_v<T, op::Stop>) {
          return ack();
        } else if constexpr (std::is_same_v<T, op::Hello>) {
          return hello(state, request);
        } else if constexpr (std::is_same_v<T, op::Send>) {
          return send(state, request);
        } else if constexpr (std::is_same_v<T, op::ReadFrames> ||
                             std::is_same_v<T, op::Subscribe>) {
          return error(kNotServedByKeeper);
        } else {
          return controlled(state, operation);
        }
      },
      operation);
}

}  // namespace qel::session
