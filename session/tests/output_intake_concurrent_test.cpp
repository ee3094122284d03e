// The keeper's intake with the screen on its own thread, against the single-threaded keeper:
// the same output, resizes and requests give the same `screen` and `read_frame` answers; a
// screen asked for after a read reflects at least those bytes; the screen's backlog stays
// bounded while the reader waits for it.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "protocol/codec.h"
#include "session/dispatch.h"
#include "session/output_intake.h"

namespace qel::session {
namespace {

namespace op = protocol::op;
namespace response = protocol::response;

const std::string kId(32, 'a');

// A keeper State on a real pseudo-terminal (resizes go to it), with its screen thread running.
struct Fixture {
  int master = -1;
  int slave = -1;
  std::shared_ptr<State> state;

  explicit Fixture(std::size_t screen_backlog = ScreenFeed::kDefaultLimit) {
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) ADD_FAILURE() << "openpty";
    // The State, its threads and the terminal live as long as the test program.
    state = std::make_shared<State>(master, 1u, std::string(32, '0'), screen_backlog);
    start_screen_thread(state);
  }

  std::uint64_t acquire() {
    auto lease = dispatch(*state, kId, op::Acquire{false});
    return std::get<response::Lease>(lease).generation;
  }
};

// The single-threaded keeper: screen and history fed together, one block at a time.
struct Reference {
  terminal::Screen screen;
  core::History history = core::History::with_geometry(kHistoryCapacity, 80, 24);

  void append(std::span<const std::uint8_t> block) {
    screen.feed(block);
    history.append(block);
  }
  void resize(std::uint16_t cols, std::uint16_t rows) {
    screen.resize(cols, rows);
    history.resize(cols, rows);
  }
};

// Random terminal output: text, line feeds, colours, cursor moves, erases, wide characters,
// and sequences cut anywhere by the block boundaries.
std::vector<std::uint8_t> random_block(std::mt19937& random) {
  static const std::vector<std::string> pieces = {
      "hello",   "world ",   "\r\n",         "\n",        "\x1b[31m",  "\x1b[0m",   "\x1b[2J",
      "\x1b[H",  "\x1b[5;7H", "\x1b[K",      "\x1b[1;4m", "\t",        "\b",        "é",
      "漢字",    "\x1b[?1049h", "\x1b[?1049l", "\x1b[3A",   "\x1b[38;5;200m", "0123456789",
      "\x1b]0;title\x07",    "\x1b[10;20r",  "\x1bM",     "\x1b[2K",   "\x1b[4P",   "\x1b[@"};
  std::vector<std::uint8_t> block;
  std::size_t count = std::uniform_int_distribution<std::size_t>(1, 60)(random);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& piece = pieces[random() % pieces.size()];
    block.insert(block.end(), piece.begin(), piece.end());
  }
  // Cut at a random byte, so that sequences and characters straddle blocks.
  block.resize(std::uniform_int_distribution<std::size_t>(1, block.size())(random));
  return block;
}

void expect_same_screen(const protocol::Response& answer, const terminal::Screen& screen,
                        int step) {
  auto* got = std::get_if<response::Screen>(&answer);
  ASSERT_NE(got, nullptr) << "step " << step << ": " << protocol::render(answer);
  EXPECT_EQ(got->cols, screen.dimensions().columns) << "step " << step;
  EXPECT_EQ(got->rows, screen.dimensions().rows) << "step " << step;
  EXPECT_EQ(got->cursor_col, screen.cursor().column) << "step " << step;
  EXPECT_EQ(got->cursor_row, screen.cursor().row) << "step " << step;
  EXPECT_EQ(got->lines, screen.lines()) << "step " << step;
}

void expect_same_frame(const protocol::Response& answer, core::History& history,
                       std::uint64_t after, int step) {
  auto expected = history.read_frame(after, kReadSize);
  ASSERT_TRUE(expected) << "step " << step;
  auto* got = std::get_if<response::Frame>(&answer);
  ASSERT_NE(got, nullptr) << "step " << step << ": " << protocol::render(answer);
  EXPECT_EQ(got->start, expected->chunk.start) << "step " << step;
  EXPECT_EQ(got->next, expected->chunk.next) << "step " << step;
  EXPECT_EQ(got->gap, expected->chunk.gap) << "step " << step;
  EXPECT_EQ(got->data, expected->chunk.data) << "step " << step;
  EXPECT_EQ(got->geometry_epoch, expected->geometry.epoch) << "step " << step;
  EXPECT_EQ(got->cols, expected->geometry.cols) << "step " << step;
  EXPECT_EQ(got->rows, expected->geometry.rows) << "step " << step;
}

// Random appends, resizes and requests; small backlogs make the reader wait for the screen
// again and again.
TEST(OutputIntake, AnswersAsTheSingleThreadedKeeperDoes) {
  for (std::size_t backlog : {std::size_t{64}, ScreenFeed::kDefaultLimit}) {
    SCOPED_TRACE("backlog " + std::to_string(backlog));
    Fixture keeper(backlog);
    std::uint64_t generation = keeper.acquire();
    Reference reference;
    std::mt19937 random(static_cast<unsigned>(backlog));
    for (int step = 0; step < 1500; ++step) {
      switch (random() % 8) {
        case 0: {
          auto cols = static_cast<std::uint16_t>(1 + random() % 240);
          auto rows = static_cast<std::uint16_t>(1 + random() % 100);
          auto answer = dispatch(*keeper.state, kId, op::Resize{generation, cols, rows});
          ASSERT_TRUE(std::holds_alternative<response::Ack>(answer)) << protocol::render(answer);
          reference.resize(cols, rows);
          break;
        }
        case 1:
          expect_same_screen(dispatch(*keeper.state, kId, op::Screen{}), reference.screen, step);
          break;
        case 2: {
          // A cursor anywhere from the start of output to its end.
          std::uint64_t total = reference.history.end();
          std::uint64_t cursor = std::uniform_int_distribution<std::uint64_t>(0, total)(random);
          expect_same_frame(dispatch(*keeper.state, kId, op::ReadFrame{cursor}),
                            reference.history, cursor, step);
          break;
        }
        default: {
          auto block = random_block(random);
          take_output(*keeper.state, block);
          reference.append(block);
        }
      }
      if (::testing::Test::HasFailure()) return;
    }
    expect_same_screen(dispatch(*keeper.state, kId, op::Screen{}), reference.screen, -1);
  }
}

// The number of the last "line N" the screen shows, or -1.
int last_line_shown(const response::Screen& screen) {
  int last = -1;
  for (const auto& line : screen.lines) {
    if (line.starts_with("line ")) last = std::max(last, std::stoi(line.substr(5)));
  }
  return last;
}

// A reader follows the output with read_frame while lines pour in; every screen it asks for
// after reading through a line shows that line or a later one. The backlog is small, so the
// reader thread waits for the screen throughout, and the backlog never exceeds its bound.
TEST(OutputIntake, AScreenAfterAReadReflectsWhatWasRead) {
  constexpr std::size_t kBacklog = 16 * 1024;
  constexpr int kLines = 4000;
  Fixture keeper(kBacklog);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> largest_backlog{0};

  std::thread writer([&] {
    for (int n = 0; n < kLines; ++n) {
      std::string text = "\x1b[32mline " + std::to_string(n) + "\x1b[0m\r\n";
      take_output(*keeper.state, std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                           text.size()));
    }
    done = true;
  });
  std::thread watcher([&] {
    while (!done) {
      std::size_t pending = keeper.state->screen_feed.pending_bytes();
      std::size_t seen = largest_backlog.load();
      while (pending > seen && !largest_backlog.compare_exchange_weak(seen, pending)) {
      }
      std::this_thread::yield();
    }
  });

  // Joins the threads however the checks below end.
  struct Join {
    std::thread& a;
    std::thread& b;
    std::atomic<bool>& done;
    ~Join() {
      a.join();
      done = true;
      b.join();
    }
  } join{writer, watcher, done};

  std::uint64_t cursor = 0;
  std::string seen;
  int checks = 0;
  while (true) {
    auto answer = dispatch(*keeper.state, kId, op::ReadFrame{cursor});
    auto* frame = std::get_if<response::Frame>(&answer);
    ASSERT_NE(frame, nullptr) << protocol::render(answer);
    ASSERT_FALSE(frame->gap);
    seen.append(frame->data.begin(), frame->data.end());
    cursor = frame->next;
    // The last whole line read so far.
    const std::string terminator = "\x1b[0m\r\n";
    auto end = seen.rfind(terminator);
    if (end != std::string::npos) {
      auto start = seen.rfind("line ", end);
      ASSERT_NE(start, std::string::npos) << seen;
      int read_through = std::stoi(seen.substr(start + 5));
      auto screen = std::get<response::Screen>(dispatch(*keeper.state, kId, op::Screen{}));
      ASSERT_GE(last_line_shown(screen), read_through) << ::testing::PrintToString(screen.lines);
      ++checks;
      if (read_through == kLines - 1) break;
      seen.erase(0, end + terminator.size());
    }
  }
  EXPECT_GT(checks, 0);
  // One block may go past the bound: the reader waits only before it queues the next.
  EXPECT_LE(largest_backlog.load(), kBacklog + 64);
}

}  // namespace
}  // namespace qel::session
