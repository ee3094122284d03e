// Real keepers on real pseudo-terminals: the child, output by cursor, input and sends, resizes,
// stop, retention of an exited session, and the answers to bad frames.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include "session/client.h"
#include "session/dispatch.h"
#include "session/tests/support/keeper_harness.h"
#include "session/tests/support/raw_client.h"

namespace qel::session {
namespace {

using namespace testing;
namespace op = protocol::op;
namespace response = protocol::response;

constexpr const char* kShell = "/bin/sh";

KeeperSpec shell(std::string script) { return KeeperSpec({kShell, "-c", std::move(script)}); }

// The child process is gone (or a zombie nobody reaped yet).
bool process_gone(pid_t pid) {
  // The line reads like "42 (sleep) Z 1 ...". The name in parentheses may itself contain ")" or
  // spaces, so the state letter is found two characters after the last ")". A missing file makes
  // the read fail, which counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Checks the condition before the clock, so it is tried at least once even with a zero timeout.
// The long default only bounds a failing test; a passing one returns within about 20 ms of the
// condition coming true.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60s) {
  auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Asks whether the output has ended, which is more than the child having exited: a background
// process can hold the terminal open after it. An answer of another kind counts as not yet, so
// this can be polled.
bool output_finished(const Keeper& keeper) {
  auto answer = keeper.call(op::Read{0});
  auto output = std::get_if<response::Output>(&answer);
  return output && output->exited;
}

// Looks at the child alone, through the status; the output may still be open when this is true.
bool child_exited(const Keeper& keeper) {
  auto answer = keeper.call(op::Status{});
  auto status = std::get_if<response::Status>(&answer);
  return status && status->exited;
}

TEST(Keeper, ServesOutputByCursorScreenAndStatus) {
  TempDir dir;
  // The sleep keeps the terminal open, so the session stays alive with exactly one line printed.
  Keeper keeper(dir.path(), shell("printf 'hello\\n'; exec sleep 600"));
  struct stat info {};
  ASSERT_EQ(::lstat(keeper.socket().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto status = keeper.call(op::Status{});
  auto running = as<response::Status>(status);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->session, keeper.id());
  EXPECT_TRUE(running->pid.has_value());
  EXPECT_FALSE(running->exited);

  // The terminal is in its default mode and turns "\n" into "\r\n", so the output is 7 bytes long.
  // The cursors below count these bytes.
  EXPECT_EQ(keeper.read_until("hello\r\n"), "hello\r\n");
  // A cursor equal to the end is valid and gives an empty answer with start and next both 7; one
  // byte further, 8, is an error.
  auto end = as<response::Output>(keeper.call(op::Read{7}));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->start, 7u);
  EXPECT_EQ(end->next, 7u);
  EXPECT_FALSE(end->exited);
  EXPECT_EQ(error_text(keeper.call(op::Read{8})), "cursor is ahead of session output");

  // Cursor 2 skips "he". The frame also carries the geometry its bytes were printed under: the
  // starting 80 by 24, in epoch 0 because nothing has resized the terminal.
  auto frame = as<response::Frame>(keeper.call(op::ReadFrame{2}));
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::string(frame->data.begin(), frame->data.end()), "llo\r\n");
  EXPECT_EQ(frame->cols, 80);
  EXPECT_EQ(frame->rows, 24);
  EXPECT_EQ(frame->geometry_epoch, 0u);
  EXPECT_EQ(frame->incarnation.size(), 32u);

  auto screen = as<response::Screen>(keeper.call(op::Screen{}));
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->cols, 80);
  ASSERT_EQ(screen->lines.size(), 24u);
  EXPECT_EQ(screen->lines[0], "hello");
  // The line end moved the cursor to the start of the second row; rows and columns count from 0.
  EXPECT_EQ(screen->cursor_row, 1);
  EXPECT_EQ(screen->cursor_col, 0);

  EXPECT_EQ(error_text(keeper.call(op::ReadFrames{0, {}, {}})), kNotServedByKeeper);

  Keeper second(dir.path(), shell("exec sleep 600"));
  auto other = as<response::Frame>(second.call(op::ReadFrame{0}));
  ASSERT_TRUE(other);
  // Two keepers in one state directory differ in their incarnation, so a cursor from one can be
  // told from a cursor of the other.
  EXPECT_NE(other->incarnation, frame->incarnation);
}

TEST(Keeper, GivesTheChildACleanEnvironmentAndNothingElseOfItsOwn) {
  TempDir dir;
  std::string home = dir.path() + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  // "$$" is the shell's own process, so the listing shows the descriptors the shell was given and
  // not those of ls. The listing runs before the loop opens the status file, which would otherwise
  // add one.
  KeeperSpec spec = shell(
      "pwd; env; echo FDS; ls -1 /proc/$$/fd; "
      // The shell reads its own status: while it waits for a child it blocks every signal.
      "while IFS= read -r line; do case $line in SigBlk*|SigIgn*) echo \"$line\";; esac; "
      "done </proc/$$/status; echo END");
  spec.cwd = dir.path();
  // TERM and TERM_PROGRAM must be replaced, TERMINFO must pass through, and the markers of other
  // terminals and tools must vanish.
  spec.environment = {{"TERM", "dumb"},           {"TMUX", "/tmp/x"},
                      {"TMUX_PANE", "%1"},        {"ITERM_SESSION_ID", "w0"},
                      {"VSCODE_PID", "1"},        {"CLAUDECODE", "1"},
                      {"WINDOWID", "2"},          {"TERM_PROGRAM", "Other"},
                      {"TERMINFO", "/keep/this"}, {"HOME", home}};
  Keeper keeper(dir.path(), spec);
  std::string output = keeper.read_until("END\r\n");

  // pwd runs first, so the working directory is the very start of the output.
  EXPECT_TRUE(output.starts_with(dir.path() + "\r\n")) << output;
  for (const char* present : {"TERM=xterm-256color\r\n", "TERM_PROGRAM=QEL-Terminal\r\n",
                              "TERM_PROGRAM_VERSION=0.1.0-dev\r\n", "TERMINFO=/keep/this\r\n"}) {
    EXPECT_NE(output.find(present), std::string::npos) << present << " in " << output;
  }
  for (const char* absent : {"TMUX=", "TMUX_PANE=", "ITERM_SESSION_ID=", "VSCODE_PID=",
                             "CLAUDECODE=", "WINDOWID=", "TERM=dumb"}) {
    // The newline in front ties the match to the start of a line, so a name that merely ends in
    // one of these does not count.
    EXPECT_EQ(output.find(std::string("\n") + absent), std::string::npos) << absent;
  }
  // Only the terminal on 0, 1 and 2; default dispositions and an empty mask.
  EXPECT_NE(output.find("FDS\r\n0\r\n1\r\n2\r\nSig"), std::string::npos) << output;
  // The mask is printed as 16 hex digits, one bit for each signal; all zeros means that the child
  // starts with no signal blocked. The next line checks the ignored signals in the same way.
  EXPECT_NE(output.find("SigBlk:\t0000000000000000"), std::string::npos) << output;
  EXPECT_NE(output.find("SigIgn:\t0000000000000000"), std::string::npos) << output;

  // With no working directory in the spec, the child starts in HOME.
  KeeperSpec at_home = shell("pwd");
  at_home.environment = {{"HOME", home}};
  Keeper homed(dir.path(), at_home);
  EXPECT_EQ(homed.read_until("\n"), home + "\r\n");
}

TEST(Keeper, AProgramThatCannotBeFoundEndsTheKeeperWithItsErrorInTheLog) {
  TempDir dir;
  Keeper keeper(dir.path(), KeeperSpec({"qel-no-such-program"}), false);
  // The program is missing only when the keeper tries to start it, so the failure shows as the
  // keeper's exit status 1 and its log, and no socket file is left.
  EXPECT_EQ(keeper.wait_exit(60s), 1);
  EXPECT_TRUE(keeper.log().starts_with("Error: ")) << keeper.log();
  EXPECT_FALSE(std::filesystem::exists(keeper.socket()));
}

TEST(Keeper, AnswersInputAndSendsExactlyOnce) {
  TempDir dir;
  // Raw mode without echo makes the output predictable: "\n" gets no "\r", and typed bytes appear
  // once, from cat. Reading up to "ready" makes sure that stty has run before anything is sent.
  Keeper keeper(dir.path(), shell("stty raw -echo; echo ready; exec cat"));
  keeper.read_until("ready\n");
  // Nobody holds the lease yet, so even generation 1 is stale.
  EXPECT_EQ(error_text(keeper.call(op::Input{1, 1, bytes_of("x")})), "stale controller generation");
  auto lease = as<response::Lease>(keeper.call(op::Acquire{false}));
  ASSERT_TRUE(lease);
  std::uint64_t generation = lease->generation;

  struct Step {
    protocol::Operation operation;
    protocol::Response expected;
  };
  const std::string source = "view-0001";
  // Inputs are numbered from 1 under a lease. Repeating number 1 with the same bytes is
  // acknowledged as a duplicate, with other bytes it is a conflict, and jumping to 3 leaves a gap;
  // 2 is still accepted after these refusals. Sends need no lease and are recognised by source and
  // id in the same way.
  Step steps[] = {
      {op::Input{generation, 1, bytes_of("a")}, response::Ack{false}},
      {op::Input{generation, 1, bytes_of("a")}, response::Ack{true}},
      {op::Input{generation, 1, bytes_of("b")},
       response::Error{"out-of-order or conflicting input"}},
      {op::Input{generation, 3, bytes_of("c")},
       response::Error{"out-of-order or conflicting input"}},
      {op::Input{generation, 2, bytes_of("b")}, response::Ack{false}},
      {op::Send{source, "s1", true, bytes_of("c")}, response::Ack{false}},
      {op::Send{source, "s1", true, bytes_of("c")}, response::Ack{true}},
      {op::Send{source, "s1", true, bytes_of("d")}, response::Error{std::string(kSendIdReused)}},
      {op::Send{"bad", "s2", true, bytes_of("d")},
       response::Error{std::string(kInvalidSourceOrId)}},
      {op::Acquire{false},
       response::Error{"session already controlled; explicit takeover required"}},
  };
  for (auto& step : steps) {
    EXPECT_EQ(keeper.call(step.operation), step.expected) << protocol::encode(step.operation);
  }
  // A program's send waits while a person has just typed.
  auto wait = as<response::Wait>(keeper.call(op::Send{"agent-0001", "a1", false, bytes_of("z")}));
  ASSERT_TRUE(wait);
  EXPECT_GT(wait->retry_after_ms, 0u);
  EXPECT_LE(wait->retry_after_ms, 3000u);
  // Each accepted byte shows exactly once, although "a" and "c" were sent twice. The refused "d"
  // and the waiting "z" were never written.
  EXPECT_EQ(keeper.read_until("abc"), "ready\nabc");
}

// A program's send that comes while a person types waits, whichever way the person types: under
// the lease or as a human send. Its retries go once the person has been quiet, after what the
// person typed. Only the order is checked here; the quiet time's figures are the core's tests'.
TEST(Keeper, AProgramsSendWaitsForThePersonTypingThroughTheLeaseOrAHumanSend) {
  TempDir dir;
  Keeper keeper(dir.path(), shell("stty raw -echo; echo ready; exec cat"));
  keeper.read_until("ready\n");
  auto lease = as<response::Lease>(keeper.call(op::Acquire{false}));
  ASSERT_TRUE(lease);

  // Sends the program's bytes until the keeper takes them, as a program honouring its answers
  // would.
  auto send_from_program = [&](const std::string& id, const std::string& data,
                               std::chrono::steady_clock::time_point typed_at) {
    // Each attempt uses the same id. A send answered with a wait must not be remembered as done:
    // the one that finally goes has to be a first acknowledgement, not a duplicate.
    for (int attempt = 0;; ++attempt) {
      auto reply = keeper.call(op::Send{"agent-0001", id, false, bytes_of(data)});
      // Taken when the answer is back and compared with a time from before the person's bytes were
      // sent, so the measured gap is never shorter than the real one. On a slow machine where 3 s
      // have passed, going at once is correct and is not reported.
      const auto answered = std::chrono::steady_clock::now();
      if (const auto* wait = std::get_if<response::Wait>(&reply)) {
        EXPECT_GT(wait->retry_after_ms, 0u);
        EXPECT_LE(wait->retry_after_ms, 3000u);
        std::this_thread::sleep_for(std::chrono::milliseconds(wait->retry_after_ms));
        continue;
      }
      EXPECT_EQ(reply, protocol::Response{response::Ack{false}}) << id;
      // Within 3 s of the person's keystroke the first answer must have been to wait.
      if (attempt == 0 && answered - typed_at < 3s) ADD_FAILURE() << id << " went at once";
      return;
    }
  };

  // First the person types under the lease, then through a human send; both must hold the program
  // back.
  auto typed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(keeper.call(op::Input{lease->generation, 1, bytes_of("lease ")}),
            protocol::Response{response::Ack{false}});
  send_from_program("p1", "PROGRAM1 ", typed_at);
  EXPECT_EQ(keeper.read_until("PROGRAM1 "), "ready\nlease PROGRAM1 ");

  typed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(keeper.call(op::Send{"view-0001", "h1", true, bytes_of("human ")}),
            protocol::Response{response::Ack{false}});
  send_from_program("p2", "PROGRAM2", typed_at);
  // The output is compared from its beginning, so bytes out of order or written twice in either
  // round would show here.
  EXPECT_EQ(keeper.read_until("PROGRAM2"), "ready\nlease PROGRAM1 human PROGRAM2");
}

TEST(Keeper, HandsControlOverAndReportsWhoHoldsIt) {
  TempDir dir;
  Keeper keeper(dir.path(), shell("exec sleep 600"));
  const std::string view = "view-0001";
  // A hello announces the view and returns the presence in one answer, so the same call is used to
  // look at the state after each step.
  auto presence = [&] {
    return as<response::Presence>(keeper.call(op::Hello{view, "laptop", "cli"}));
  };
  auto nobody = presence();
  ASSERT_TRUE(nobody);
  ASSERT_EQ(nobody->views.size(), 1u);
  EXPECT_EQ(nobody->views[0].view, view);
  EXPECT_FALSE(nobody->controller_known);
  EXPECT_EQ(error_text(keeper.call(op::Hello{view, "", "cli"})), "invalid view label");

  auto lease = as<response::Lease>(keeper.call(op::AcquireAs{view, false}));
  ASSERT_TRUE(lease);
  auto held = presence();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->controller, view);
  EXPECT_TRUE(held->controller_known);
  EXPECT_TRUE(held->controller_idle_ms.has_value());
  // The id is checked even when takeover is asked for, and the failed call leaves the lease where
  // it was.
  EXPECT_EQ(error_text(keeper.call(op::AcquireAs{"bad", true})), "invalid view id");

  auto offer = as<response::Handoff>(keeper.call(op::OfferHandoff{lease->generation}));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->ticket.size(), 64u);
  EXPECT_EQ(offer->ticket.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(offer->expires_in, 120u);
  // An offer needs the current generation. This failed request does not cancel the offer already
  // standing, whose ticket is accepted next.
  EXPECT_EQ(error_text(keeper.call(op::OfferHandoff{lease->generation + 1})),
            "stale controller generation");
  // Accepting moves the lease to a new, higher generation. That shuts the old holder out: its
  // generation is stale from here on, and the ticket cannot be used a second time.
  auto taken = as<response::Lease>(keeper.call(op::AcceptHandoff{offer->ticket}));
  ASSERT_TRUE(taken);
  EXPECT_GT(taken->generation, lease->generation);
  EXPECT_EQ(error_text(keeper.call(op::AcceptHandoff{offer->ticket})), "handoff unavailable");
  auto after_handoff = presence();
  ASSERT_TRUE(after_handoff);
  EXPECT_EQ(after_handoff->controller, view) << "a handoff leaves the presence as it was";
  EXPECT_EQ(error_text(keeper.call(op::CheckControl{lease->generation})),
            "stale controller generation");
  EXPECT_EQ(keeper.call(op::CheckControl{taken->generation}), protocol::Response{response::Ack{}});

  // Releasing clears the controller and its idle time from the presence.
  EXPECT_EQ(keeper.call(op::Release{taken->generation}), protocol::Response{response::Ack{}});
  auto released = presence();
  ASSERT_TRUE(released);
  EXPECT_FALSE(released->controller_known);
  EXPECT_FALSE(released->controller_idle_ms.has_value());
}

TEST(Keeper, RefusesAScreenWhoseAnswerWouldNotFitInAFrame) {
  TempDir dir;
  // After the resize, every cell of 240 by 100 gets a letter with eight combining marks.
  Keeper keeper(dir.path(), shell("read x; m=$(printf 'e\\314\\201\\314\\202\\314\\203"
                                  "\\314\\204\\314\\205\\314\\206\\314\\207\\314\\210'); "
                                  "i=0; while [ $i -lt 23999 ]; do printf %s \"$m\"; "
                                  "i=$((i+1)); done; echo; echo done; exec sleep 600"));
  // The shell waits in read, so the new size is in place before the first letter is printed. The
  // view may resize because nobody has the focus.
  EXPECT_EQ(keeper.call(op::ResizeAs{"view-0001", 240, 100}),
            (protocol::Response{response::Resized{true, "view-0001"}}));
  // The terminal's default mode turns "\r" into a newline, which ends the shell's read.
  EXPECT_TRUE(as<response::Ack>(keeper.call(op::Send{"view-0001", "go", true, bytes_of("\r")})));
  keeper.read_until("done", 60s);
  // One cell is "e" and eight marks of two bytes, 17 bytes in UTF-8; 240 by 100 such cells come to
  // 408,000 bytes of text. The keeper answers with an error and goes on serving.
  EXPECT_EQ(error_text(keeper.call(op::Screen{})), kScreenTooLarge);
  EXPECT_TRUE(as<response::Status>(keeper.call(op::Status{})));
}

TEST(Keeper, ResizesStartNewGeometryEpochs) {
  TempDir dir;
  Keeper keeper(dir.path(), KeeperSpec({"cat"}));
  auto lease = as<response::Lease>(keeper.call(op::Acquire{false}));
  ASSERT_TRUE(lease);
  std::uint64_t generation = lease->generation;

  EXPECT_EQ(keeper.call(op::Resize{generation, 100, 30}), protocol::Response{response::Ack{}});
  // The terminal echoes the line and cat prints it again, so "one" shows twice. Waiting for both
  // copies puts them into the output before the next resize.
  EXPECT_EQ(keeper.call(op::Input{generation, 1, bytes_of("one\r")}),
            protocol::Response{response::Ack{}});
  keeper.read_until("one\r\none\r\n");
  // The same size again still makes a new epoch.
  EXPECT_EQ(keeper.call(op::Resize{generation, 100, 30}), protocol::Response{response::Ack{}});
  EXPECT_EQ(keeper.call(op::Input{generation, 2, bytes_of("two\r")}),
            protocol::Response{response::Ack{}});
  std::string output = keeper.read_until("two\r\ntwo\r\n");

  // A frame stops where the geometry changes: this one holds only the 10 bytes of the first epoch
  // although more output is waiting. A reader can therefore apply one size to a whole frame, and
  // its next cursor starts the following epoch.
  auto first = as<response::Frame>(keeper.call(op::ReadFrame{0}));
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->data.begin(), first->data.end()), "one\r\none\r\n");
  EXPECT_EQ(first->geometry_epoch, 1u);
  EXPECT_EQ(first->cols, 100);
  EXPECT_EQ(first->rows, 30);
  auto second = as<response::Frame>(keeper.call(op::ReadFrame{first->next}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->geometry_epoch, 2u);
  auto screen = as<response::Screen>(keeper.call(op::Screen{}));
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->cols, 100);
  EXPECT_EQ(screen->lines.size(), 30u);

  // 240 columns are accepted elsewhere in these tests, 241 are one too many. The request after it
  // has a valid size but a wrong generation.
  EXPECT_EQ(error_text(keeper.call(op::Resize{generation, 241, 30})), "invalid dimensions");
  EXPECT_EQ(error_text(keeper.call(op::Resize{generation + 1, 90, 30})),
            "stale controller generation");

  // Views resize only while they have the focus, or while nobody has it.
  const std::string focused = "view-aaaa1";
  const std::string other = "view-bbbb2";
  // Resizing as a view does not need the lease, which another client still holds here.
  EXPECT_EQ(keeper.call(op::ResizeAs{other, 90, 20}),
            (protocol::Response{response::Resized{true, other}}));
  EXPECT_EQ(keeper.call(op::Focus{focused}), protocol::Response{response::Ack{}});
  // This is an answer and not an error: false, with the view that has the focus, so the refused
  // view learns whose size applies.
  EXPECT_EQ(keeper.call(op::ResizeAs{other, 70, 20}),
            (protocol::Response{response::Resized{false, focused}}));
  EXPECT_EQ(keeper.call(op::ResizeAs{focused, 60, 20}),
            (protocol::Response{response::Resized{true, focused}}));
  EXPECT_EQ(error_text(keeper.call(op::ResizeAs{"x", 60, 20})), kInvalidSource);
  screen = as<response::Screen>(keeper.call(op::Screen{}));
  ASSERT_TRUE(screen);
  // The width is that of the focused view's resize, the last one granted.
  EXPECT_EQ(screen->cols, 60);
}

// A program that does not read: every input and send is answered within the call's time (a
// call that fails fails the test). The terminal and then the keeper take what they can hold;
// after that each is refused as not accepted, and the same one goes once the program reads.
// Everything acknowledged arrives once, in order.
TEST(Keeper, InputToAProgramThatDoesNotReadIsAnsweredInTimeAndArrivesOnceWhenItReads) {
  TempDir dir;
  TempDir work;
  const std::string received = work.path() + "/received";
  const std::string go = work.path() + "/go";
  // The program reads nothing until the "go" file exists. Raw mode matters here too, since line
  // editing would change or hold back the long blocks.
  Keeper keeper(dir.path(), shell("stty raw -echo; echo ready; while [ ! -e " + go +
                                  " ]; do sleep 0.05; done; exec cat > " + received));
  keeper.read_until("ready\n");
  auto lease = as<response::Lease>(keeper.call(op::Acquire{false}));
  ASSERT_TRUE(lease);

  std::string expected;
  std::uint64_t sequence = 0;
  // Blocks are as large as one input may be and can be told apart: number 12 starts with "[12]"
  // and is filled with "m", so a lost, repeated or misplaced block changes the content.
  const auto block = [](int number) {
    std::string text = "[" + std::to_string(number) + "]";
    return text +
           std::string(protocol::INPUT_LIMIT - text.size(), static_cast<char>('a' + number % 26));
  };
  // The sequence moves on only after an acknowledgement, so a refused input is tried again under
  // the number it had.
  const auto input = [&](const std::string& data) {
    return keeper.call(op::Input{lease->generation, sequence + 1, bytes_of(data)});
  };
  const auto send = [&](int number, const std::string& data) {
    return keeper.call(
        op::Send{"view-0001", "fill" + std::to_string(number), true, bytes_of(data)});
  };
  std::optional<std::string> input_refused;
  std::optional<std::pair<int, std::string>> send_refused;
  // Fills with inputs until one is refused, then with sends until one is refused. The bound of 64
  // blocks ends the loop if the keeper never refuses, and the assertion after it then fails.
  for (int number = 0; number < 64 && !(input_refused && send_refused); ++number) {
    const std::string data = block(number);
    if (!input_refused) {
      auto answer = input(data);
      if (std::holds_alternative<response::Ack>(answer)) {
        expected += data;
        ++sequence;
      } else {
        EXPECT_EQ(error_text(answer), kWriterBusy);
        input_refused = data;
      }
    } else {
      auto answer = send(number, data);
      if (std::holds_alternative<response::Ack>(answer)) {
        expected += data;
      } else {
        EXPECT_EQ(error_text(answer), kWriterBusy);
        send_refused = {number, data};
      }
    }
  }
  ASSERT_TRUE(input_refused && send_refused);
  // A full writer must not stop the keeper from answering other requests.
  EXPECT_TRUE(as<response::Status>(keeper.call(op::Status{})));

  { std::ofstream(go).put('\n'); }
  // Repeats a refused request until it is acknowledged. Being busy is the only error allowed
  // meanwhile; a conflict or a reused id would mean that the refusal had left a trace.
  const auto taken = [](const std::function<protocol::Response()>& again) {
    return eventually([&] {
      auto answer = again();
      if (std::holds_alternative<response::Ack>(answer)) return true;
      EXPECT_EQ(error_text(answer), kWriterBusy);
      return false;
    });
  };
  // The input goes first and the send after it; the expected text grows in the order of the
  // acknowledgements, which is the order the program must see.
  ASSERT_TRUE(taken([&] { return input(*input_refused); }));
  expected += *input_refused;
  ++sequence;
  ASSERT_TRUE(taken([&] { return send(send_refused->first, send_refused->second); }));
  expected += send_refused->second;

  const auto content = [&] {
    std::ifstream in(received);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // An acknowledgement comes before the program has written its file, so the length is awaited
  // first. Surplus bytes end the wait too and then fail the comparison.
  EXPECT_TRUE(eventually([&] { return content().size() >= expected.size(); }));
  EXPECT_TRUE(content() == expected)
      << content().size() << " bytes, " << expected.size() << " expected";
}

TEST(Keeper, StopAnswersThenHangsUpTheChildAndRemovesTheSocket) {
  TempDir dir;
  Keeper keeper(dir.path(), shell("exec sleep 600"));
  // The child's pid has to be asked for now, as no keeper will be there to tell it after the stop.
  auto status = as<response::Status>(keeper.call(op::Status{}));
  ASSERT_TRUE(status && status->pid);
  pid_t child = static_cast<pid_t>(*status->pid);

  EXPECT_EQ(keeper.call(op::Stop{}), protocol::Response{response::Ack{false}});
  EXPECT_EQ(keeper.wait_exit(60s), 0);
  EXPECT_FALSE(std::filesystem::exists(keeper.socket()));
  // The child may end a little after the keeper, and a zombie counts as gone, since reaping it is
  // no longer the keeper's task.
  EXPECT_TRUE(eventually([&] { return process_gone(child); }));
}

TEST(Keeper, KeepsAnExitedSessionUntilNoClientHasComeForTheRetentionTime) {
  TempDir dir;
  KeeperSpec spec = shell("echo bye");
  // Three seconds leave time for the calls below, which must find the exited session still served.
  spec.environment = {{"QEL_TERMINAL_EXITED_RETENTION_SECS", "3"}};
  Keeper keeper(dir.path(), spec);
  EXPECT_TRUE(eventually([&] { return output_finished(keeper); }));
  auto status = as<response::Status>(keeper.call(op::Status{}));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(keeper.read_until("bye"), "bye\r\n");
  EXPECT_TRUE(keeper.running());
  // Only the process is watched from here on: a request would count as a client coming and put off
  // the end.
  EXPECT_EQ(keeper.wait_exit(60s), 0);
  EXPECT_FALSE(std::filesystem::exists(keeper.socket()));
}

TEST(Keeper, AFinishedKeeperWhoseSocketFileIsRemovedExits) {
  TempDir dir;
  Keeper keeper(dir.path(), shell("true"));
  EXPECT_TRUE(eventually([&] { return output_finished(keeper); }));
  // Without its file the socket can no longer be reached by path, so a finished keeper has nobody
  // left to wait for.
  ASSERT_EQ(::unlink(keeper.socket().c_str()), 0);
  EXPECT_EQ(keeper.wait_exit(60s), 0);
}

TEST(Keeper, AnExitedChildWhoseTerminalIsStillHeldIsNotFinished) {
  TempDir dir;
  // The background job ignores the hang-up and holds the terminal; it is killed at the end.
  KeeperSpec spec = shell("trap '' HUP; sleep 60 & echo started");
  // With no retention at all a finished session would end at once, so a keeper still running at
  // the end shows that this one was not taken for finished.
  spec.environment = {{"QEL_TERMINAL_EXITED_RETENTION_SECS", "0"}};
  Keeper keeper(dir.path(), spec);
  keeper.read_until("started");
  auto status = as<response::Status>(keeper.call(op::Status{}));
  ASSERT_TRUE(status && status->pid);
  // A negative pid signals the whole process group, which the child leads and the background sleep
  // belongs to. The destructor also runs when an assertion leaves the test early, and before the
  // keeper's, because it is declared later.
  struct KillGroup {
    pid_t group;
    ~KillGroup() { ::kill(-group, SIGKILL); }
  } background{static_cast<pid_t>(*status->pid)};
  EXPECT_TRUE(eventually([&] { return child_exited(keeper); }));
  auto output = as<response::Output>(keeper.call(op::Read{0}));
  ASSERT_TRUE(output);
  // The two answers differ on purpose: the status reports the child, the output reports whether
  // more bytes can still come.
  EXPECT_FALSE(output->exited);
  // Input is refused as soon as the child has exited, although the terminal is still open.
  EXPECT_EQ(error_text(keeper.call(op::Send{"view-0001", "late", true, bytes_of("x")})),
            kSessionExited);
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(keeper.running()) << "reaped although its output is still open";
}

TEST(Keeper, AnswersBadFramesWithTheirErrors) {
  TempDir dir;
  Keeper keeper(dir.path(), shell("exec sleep 600"));
  std::string big(protocol::INPUT_LIMIT + 1, 'x');
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The first case is only a length prefix: it is refused from the number alone, with no payload
  // awaited. A zero length reaches the parser as empty text. The resize names a generation while
  // nobody holds the lease, yet its dimensions are what is reported, so the request is validated
  // before control is checked.
  const Case cases[] = {
      {std::string("\x00\x04\x00\x01", 4), "frame limit exceeded"},
      {std::string("\x00\x00\x00\x00", 4), "EOF while parsing a value"},
      {framed(R"({"version":2,"operation":{"type":"status"}})"), "unsupported protocol version"},
      {framed(R"({"version":1,"operation":{"type":"resize","generation":1,"cols":241,"rows":5}})"),
       "invalid dimensions"},
      {framed(R"({"version":1,"operation":{"type":"accept_handoff","ticket":"abc"}})"),
       "invalid handoff ticket"},
      {framed(R"({"version":1,"operation":{"type":"status"}} x)"), "trailing characters"},
      {framed(R"({"version":1,"operation":{"type":"subscribe","after":0,"after":0}})"),
       "duplicate field `after`"},
  };
  // Each case has its own connection, so no answer depends on the frame before it.
  for (const auto& c : cases) {
    Fd connection = keeper.connect();
    ASSERT_TRUE(send_raw(connection.get(), c.bytes));
    auto answer = read_response(connection.get(), 60s);
    ASSERT_TRUE(answer) << c.error;
    // Only the beginning is compared, which leaves room for details the parser adds to its
    // message.
    EXPECT_TRUE(error_text(*answer).starts_with(c.error)) << error_text(*answer);
  }
  // Over the input limit, built with the protocol's own writer.
  EXPECT_EQ(error_text(keeper.call(op::Send{"view-0001", "big", true, bytes_of(big)})),
            "input limit exceeded");

  // Nothing at all, or half a frame: an error once the request's time is up.
  for (std::string partial : {std::string(), std::string("\x00\x00", 2), framed("{\"ver")}) {
    // The connection stays open while the answer is awaited, so the keeper sees no end of input
    // that would tell it the rest is not coming.
    Fd connection = keeper.connect();
    ASSERT_TRUE(send_raw(connection.get(), partial));
    auto answer = read_response(connection.get(), 60s);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(std::holds_alternative<response::Error>(*answer));
  }
  EXPECT_TRUE(as<response::Status>(keeper.call(op::Status{})));
}

// The keeper's anonymous resident memory in KiB, or -1.
long resident_anon_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line looks like "RssAnon:   5120 kB". The label is 8 characters long, and stol skips the
    // blanks and stops at the unit.
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  }
  return -1;
}

// A program that prints without pause and a subscriber that never reads: the reader waits for
// the screen rather than queueing without end, so the keeper's memory stays bounded (history,
// the screen's backlog and a frame) while output keeps flowing.
TEST(Keeper, APrinterWithoutPauseAndAClientThatNeverReadsCannotGrowTheKeeper) {
  TempDir dir;
  KeeperSpec spec = shell("exec yes '\033[1;32mgreen and bold\033[0m and plain text to scroll'");
  // Freed blocks go back at once under the address sanitizer too, so what is measured is what
  // the keeper holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already in the environment are kept, joined by the ":" that separates them; an empty
  // or unset variable adds no separator.
  spec.environment["ASAN_OPTIONS"] =
      std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=0";
  Keeper keeper(dir.path(), spec);
  // Held for the whole test and never read, so its side of the socket fills up.
  Fd idle_subscriber = subscribe_from(keeper.socket(), 0);

  // Cursor 0 soon lies before the history that is kept, so the answer starts at the oldest byte
  // left, and that position grows as old output is dropped.
  auto position = [&] {
    auto frame = as<response::Frame>(keeper.call(op::ReadFrame{0}));
    return frame ? frame->start : 0;  // the oldest byte kept: it moves on while output flows
  };
  long largest = 0;
  std::uint64_t first = position();
  // Thirty samples over about three seconds; the largest is kept, so a short peak counts as well.
  for (int sample = 0; sample < 30; ++sample) {
    std::this_thread::sleep_for(100ms);
    largest = std::max(largest, resident_anon_kib(keeper.pid()));
  }
  std::uint64_t last = position();
  EXPECT_GT(last, first) << "output stopped flowing";
  // 1 MiB of history and 4 MiB of backlog, with room for the sanitizer's own bookkeeping; a
  // keeper that queued without bound would hold hundreds of MiB by now.
  EXPECT_LT(largest, 48 * 1024) << "KiB";
  // The screen keeps up: a screen request answers, and within the frame limit.
  EXPECT_TRUE(as<response::Screen>(keeper.call(op::Screen{})));
}

// After a read_frame has returned output, a screen request shows at least that output, even
// while the program goes on printing.
TEST(Keeper, AScreenAfterAReadShowsWhatWasRead) {
  TempDir dir;
  Keeper keeper(dir.path(),
                shell("stty -echo; i=0; while [ $i -lt 300 ]; do i=$((i+1)); echo \"mark $i\"; "
                      "done; exec sleep 600"));
  std::uint64_t cursor = 0;
  std::string seen;
  int checked = 0;
  auto give_up = std::chrono::steady_clock::now() + 20s;
  // Ends when the last mark has been checked; the time limit only stops a run that makes no
  // progress.
  while (checked < 300 && std::chrono::steady_clock::now() < give_up) {
    auto frame = as<response::Frame>(keeper.call(op::ReadFrame{cursor}));
    ASSERT_TRUE(frame);
    seen.append(frame->data.begin(), frame->data.end());
    cursor = frame->next;
    // Only a finished line is used. With "mark 41\r\nmark 42\r\nmar" read so far, the last line
    // end follows 42, the search backwards from it finds "mark 42", and the cut "mar" waits for
    // its rest.
    auto end = seen.rfind("\r\n");
    if (end == std::string::npos) continue;
    auto start = seen.rfind("mark ", end);
    if (start == std::string::npos) continue;
    int read_through = std::stoi(seen.substr(start + 5));
    // Asked for after the frame has been returned, which is the order the promise depends on.
    auto screen = as<response::Screen>(keeper.call(op::Screen{}));
    ASSERT_TRUE(screen);
    int shown = -1;
    for (const auto& line : screen->lines) {
      if (line.starts_with("mark ")) shown = std::max(shown, std::stoi(line.substr(5)));
    }
    // The screen may be ahead, because the program prints on between the two calls, but it must
    // not be behind.
    ASSERT_GE(shown, read_through);
    checked = read_through;
    // The line end itself is kept with whatever follows it. If nothing new arrives, it is found
    // again at position 0 with no mark before it, and the loop reads on.
    seen.erase(0, end);
  }
  EXPECT_EQ(checked, 300);
}

}  // namespace
}  // namespace qel::session
