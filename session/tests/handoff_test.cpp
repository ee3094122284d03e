// `handoff` against a real keeper: the QR image decodes to the sidecar's payload, both files
// are private, the lease stays held for the paired device, and failures give the lease back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "session/handoff_payload.h"
#include "session/tests/support/cli_run.h"
#include "session/tests/support/keeper_harness.h"
#include "session/tests/support/pty_driver.h"

namespace qel::session::testing {
namespace {

const std::string kNode = "qel:node:v1:" + std::string(32, 'a') + std::string(32, '7');

std::vector<std::string> handoff_args(const Keeper& keeper, const std::string& qr) {
  return {
      "--state-dir", keeper.state_dir(), "handoff", keeper.id(), "--node-id", kNode, "--qr", qr};
}

// lstat looks at the path itself, so a symbolic link would show its own mode and not its target's.
// The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky, so a
// comparison with 0600 rules those out too.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Probes by acquiring without takeover, which the keeper refuses while somebody holds the lease. A
// lease won this way is released at once, so the probe does not itself keep control.
bool lease_is_free(const Keeper& keeper) {
  auto answer = keeper.call(protocol::op::Acquire{false});
  auto* lease = std::get_if<protocol::response::Lease>(&answer);
  if (lease == nullptr) return false;
  keeper.call(protocol::op::Release{lease->generation});
  return true;
}

// The text of the QR code in an SVG file, through a rasteriser and a QR decoder.
std::string decode_qr(const std::string& svg, const std::string& work) {
  // Needs rsvg-convert and zbarimg on the path. The shell's single quotes protect the file names,
  // so a name must not contain one.
  std::string png = work + "/qr.png";
  std::string text = work + "/qr.txt";
  std::string command = "rsvg-convert -o '" + png + "' '" + svg + "' && zbarimg --quiet --raw '" +
                        png + "' > '" + text + "' 2>/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::string decoded = read_file(text);
  // zbarimg ends the text with a newline that is not part of the code.
  if (decoded.ends_with("\n")) decoded.pop_back();
  return decoded;
}

TEST(Handoff, WritesAQrCodeAndSidecarThatTheDeviceRedeems) {
  TempDir dir;
  TempDir work;
  Keeper keeper(dir.path(), KeeperSpec({"/bin/cat"}));
  std::string qr = work.path() + "/offer.svg";
  CliRun offer = run_cli(handoff_args(keeper, qr));
  ASSERT_EQ(offer.status, 0) << offer.err;
  EXPECT_EQ(offer.out,
            "Handoff offered for 120 seconds. Scan from an already paired device; keep the QR and "
            "sidecar private.\n");
  // The sidecar stands beside the image, with ".handoff" in place of ".svg".
  std::string sidecar = work.path() + "/offer.handoff";
  EXPECT_EQ(mode_of(qr), 0600u);
  EXPECT_EQ(mode_of(sidecar), 0600u);
  std::string payload = read_file(sidecar);
  EXPECT_EQ(payload.size(), 293u);
  EXPECT_TRUE(payload.starts_with("qel-handoff:v1:"));
  auto ticket = handoff_ticket_from_file(payload, keeper.id());
  ASSERT_TRUE(ticket) << ticket.message();
  EXPECT_EQ(ticket->size(), 64u);
  EXPECT_NE(read_file(qr).find("width=\"770\" height=\"770\""), std::string::npos);
  // Image and sidecar must carry the same payload, since the device may use either.
  EXPECT_EQ(decode_qr(qr, work.path()), payload);

  // The lease stays with the offer: a plain attach is refused, the ticket is taken.
  PtyDriver plain({"--state-dir", keeper.state_dir(), "attach", keeper.id()});
  // This attach runs while the offer is still open; its refusal must not use up the ticket, which
  // the next client redeems.
  EXPECT_EQ(plain.wait_exit(), 1);
  EXPECT_TRUE(plain.err().starts_with("Error: cannot take control: ")) << plain.err();

  PtyDriver device(
      {"--state-dir", keeper.state_dir(), "attach", keeper.id(), "--handoff-file", sidecar});
  device.type_keys({"z"});
  ASSERT_TRUE(device.wait_for("z")) << device.err();
  // 0x1d is Ctrl-]; it ends the attach with status 0 while the session's program goes on running.
  device.type("\x1d");
  EXPECT_EQ(device.wait_exit(), 0) << device.err();

  // A ticket is redeemed once.
  PtyDriver again(
      {"--state-dir", keeper.state_dir(), "attach", keeper.id(), "--handoff-file", sidecar});
  EXPECT_EQ(again.wait_exit(), 1);
  EXPECT_EQ(again.err(),
            "Error: cannot take control: Error { message: \"handoff unavailable\" }\n");
}

TEST(Handoff, AFileThatCannotBeCreatedFailsAndGivesTheLeaseBack) {
  TempDir dir;
  TempDir work;
  Keeper keeper(dir.path(), KeeperSpec({"/bin/cat"}));

  std::string taken = work.path() + "/taken.svg";
  { std::ofstream(taken) << "mine"; }
  CliRun existing = run_cli(handoff_args(keeper, taken));
  EXPECT_EQ(existing.status, 1);
  EXPECT_EQ(existing.err, "Error: File exists\n");
  // The file that was there keeps its content, and no sidecar appears beside it.
  EXPECT_EQ(read_file(taken), "mine");
  EXPECT_FALSE(exists(work.path() + "/taken.handoff"));
  EXPECT_TRUE(lease_is_free(keeper));

  // The sidecar of a QR path ending in ".handoff" is the QR path itself.
  std::string same = work.path() + "/offer.handoff";
  CliRun clash = run_cli(handoff_args(keeper, same));
  EXPECT_EQ(clash.status, 1);
  EXPECT_EQ(clash.err, "Error: File exists\n");
  // The image is written before the sidecar, so it is still there after the sidecar's creation
  // fails on the same path.
  EXPECT_NE(read_file(same).find("<svg"), std::string::npos);
  EXPECT_TRUE(lease_is_free(keeper));
}

TEST(Handoff, ASessionControlledElsewhereNeedsTakeover) {
  TempDir dir;
  TempDir work;
  Keeper keeper(dir.path(), KeeperSpec({"/bin/cat"}));
  // The lease outlives the call that acquired it, so the session stays controlled with no client
  // connected.
  auto answer = keeper.call(protocol::op::Acquire{false});
  ASSERT_TRUE(std::holds_alternative<protocol::response::Lease>(answer));
  CliRun refused = run_cli(handoff_args(keeper, work.path() + "/a.svg"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: detach the current client or explicitly request takeover\n");
  // The refusal comes before any file is created, so no image with a useless ticket is left
  // behind.
  EXPECT_FALSE(exists(work.path() + "/a.svg"));

  // The first lease is still held here; only the added flag makes the difference.
  std::vector<std::string> args = handoff_args(keeper, work.path() + "/b.svg");
  args.push_back("--takeover");
  CliRun taken = run_cli(args);
  EXPECT_EQ(taken.status, 0) << taken.err;
  EXPECT_TRUE(exists(work.path() + "/b.handoff"));
}

}  // namespace
}  // namespace qel::session::testing
