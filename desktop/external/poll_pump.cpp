/*
 * Moves data between a host's stream and a poll view. Arriving messages are cut into frames and
 * stored by the deliver callback; run takes queued input from the view and sends it upstream. The
 * two share the view's mutex and condition variable plus Link, through which the callback tells
 * run to stop. connect attaches the upstream before handing out the pump, because start and
 * abandon both need it; whichever way run's loop breaks, the view is marked closed.
 */
#include "desktop/external/poll_pump.h"

#include <atomic>
#include <thread>

#include "desktop/external/upstream.h"

namespace qel::desktop::external_poll {
namespace {

using external::Upstream;
using external::UpstreamMessage;

// What the host's reader tells the pump: the stream is over, or a message broke a rule.
struct Link {
  std::atomic<bool> ended{false};
};

// The frames of one message from the host; none and false when the message ends the view.
bool frames_of(UpstreamMessage& message, std::vector<Frame>& out) {
  if (message.kind == UpstreamMessage::Kind::text) {
    if (message.bytes.size() > CHUNK) return false;
    out.push_back({0, true, std::move(message.bytes)});
    return true;
  }
  // 70,000 bytes become frames of 32,768, 32,768 and 4,464; an empty message adds none and still
  // returns true.
  for (std::size_t at = 0; at < message.bytes.size(); at += CHUNK) {
    out.push_back({0, false, message.bytes.substr(at, CHUNK)});
  }
  return true;
}

class ViewPump : public Pump, public std::enable_shared_from_this<ViewPump> {
 public:
  ViewPump(std::shared_ptr<View> view, std::shared_ptr<Link> link)
      : view_(std::move(view)), link_(std::move(link)) {}

  void attach(std::shared_ptr<Upstream> upstream) { upstream_ = std::move(upstream); }

  void start(Clock clock) override {
    // The lambda's shared pointer keeps the pump alive until run returns, as nobody joins the
    // detached thread.
    std::thread([self = shared_from_this(), clock = std::move(clock)] { self->run(clock); })
        .detach();
  }

  void abandon() override { upstream_->close(false); }

 private:
  void run(const Clock& clock) {
    // Ticks follow the real clock even when clock, used for idle time, is another one.
    auto next_tick = std::chrono::steady_clock::now() + PUMP_TICK;
    for (;;) {
      std::optional<Upbound> message;
      {
        std::unique_lock lock(view_->mutex);
        view_->input_ready.wait_until(lock, next_tick, [&] {
          return !view_->input.empty() || link_->ended || view_->closed;
        });
        if (link_->ended || view_->closed) break;
        if (std::chrono::steady_clock::now() >= next_tick) {
          next_tick += PUMP_TICK;
          if (clock() - view_->seen > IDLE_LIMIT) break;
        }
        if (!view_->input.empty()) {
          message = std::move(view_->input.front());
          view_->input.pop_front();
        }
      }
      // Sent after the lock is dropped: a send may take 3 s, and requests on the view would wait
      // that long.
      if (message && !upstream_->send(message->binary, message->bytes, SEND_LIMIT)) break;
    }
    {
      std::lock_guard lock(view_->mutex);
      view_->closed = true;
      view_->pump_gone = true;
      view_->input.clear();
    }
    upstream_->close(true);
  }

  std::shared_ptr<View> view_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<Upstream> upstream_;
};

}  // namespace

std::shared_ptr<Pump> Pump::connect(const external::Host& host, const std::string& session,
                                    std::shared_ptr<View> view) {
  auto link = std::make_shared<Link>();
  auto deliver = [view, link](UpstreamMessage message) {
    std::vector<Frame> frames;
    const bool kept = message.kind != UpstreamMessage::Kind::ended &&
                      frames_of(message, frames) && view->store(std::move(frames));
    if (!kept) {
      std::lock_guard lock(view->mutex);
      // Set under the view's mutex so the change cannot fall between run's test and its sleep,
      // where the wake-up would be lost.
      link->ended = true;
      view->input_ready.notify_all();
    }
    return kept;
  };
  auto upstream = Upstream::connect(host, session, BUFFER_LIMIT, CONNECT_LIMIT,
                                    /*paced=*/false, std::move(deliver));
  if (!upstream) return nullptr;
  auto pump = std::make_shared<ViewPump>(std::move(view), std::move(link));
  pump->attach(std::move(upstream));
  return pump;
}

}  // namespace qel::desktop::external_poll
