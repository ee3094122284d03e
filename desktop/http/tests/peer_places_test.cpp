// Places counted per peer: the own account apart, each other peer up to its share, all others
// together up to their total.
#include "desktop/http/peer_places.h"

#include <gtest/gtest.h>

#include <vector>

namespace qel::desktop {
namespace {

const Peer OWN{.own_account = true};
const Peer ACCOUNT{.key = "account 65534"};
const Peer OVERLAY{.key = "address 100.64.0.2"};
const Peer DEVICE{.key = "address 100.64.0.3"};

TEST(PeerPlaces, OnePeerTakesOnlyItsShareAndAllOthersOnlyTheirTotal) {
  PeerPlaces places({.own_account = 2, .each_other = 2, .all_others = 3});
  std::vector<PeerPlaces::Place> held;
  auto take = [&](const Peer& peer) {
    auto place = places.enter(peer);
    if (place) held.push_back(std::move(*place));
    return place.has_value();
  };
  EXPECT_TRUE(take(ACCOUNT));
  EXPECT_TRUE(take(ACCOUNT));
  EXPECT_FALSE(take(ACCOUNT)) << "over its share";
  EXPECT_TRUE(take(OVERLAY)) << "another peer's share is its own";
  EXPECT_FALSE(take(DEVICE)) << "over the total of all other peers";
  EXPECT_TRUE(take(OWN));
  EXPECT_TRUE(take(OWN)) << "the own account's places are apart from the others'";
  EXPECT_FALSE(take(OWN));

  // A place given back (once, however often it is left) lets a peer in again.
  held.front().leave();
  held.front().leave();
  EXPECT_TRUE(take(DEVICE));
  EXPECT_FALSE(take(ACCOUNT)) << "a place left twice counted twice";
  // A moved place is given back once, by its new holder.
  PeerPlaces::Place moved(std::move(held.back()));
  held.pop_back();
  EXPECT_FALSE(take(DEVICE));
  moved.leave();
  EXPECT_TRUE(take(ACCOUNT));
}

TEST(PeerPlaces, APeerThatGaveBackEverythingMayComeBackInFull) {
  PeerPlaces places({.each_other = 2, .all_others = 4});
  for (int round = 0; round < 3; ++round) {
    auto first = places.enter(OVERLAY);
    auto second = places.enter(OVERLAY);
    EXPECT_TRUE(first && second);
    EXPECT_FALSE(places.enter(OVERLAY));
  }
}

}  // namespace
}  // namespace qel::desktop
