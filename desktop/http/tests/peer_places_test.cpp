// Places counted per peer: the own account apart, each other peer up to its share, all others
// together up to their total, and a full total gives a peer below an even share a place taken
// from the peer that holds the most: one that waits for a request before one that replies.
#include "desktop/http/peer_places.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qel::desktop {
namespace {

const Peer OWN{.own_account = true};
const Peer ACCOUNT{.key = "account 65534"};
const Peer OVERLAY{.key = "address 100.64.0.2"};
const Peer DEVICE{.key = "address 100.64.0.3"};
const Peer THIRD{.key = "account 65533"};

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

// Whom a full total takes a place from for the peer that enters: the peer that holds the most
// among those that offer a place, when the entrant holds at most an even share and none, or at
// least two fewer than that peer.
TEST(PeerPlaces, AFullTotalTakesAPlaceFromThePeerThatHoldsTheMost) {
  struct Holding {
    const Peer& peer;
    std::size_t offered;
    std::size_t kept;
  };
  struct Case {
    const char* name;
    PeerLimits limits;
    std::vector<Holding> before;
    const Peer& entrant;
    const Peer* gives;  // none: the entrant is refused
  };
  const std::vector<Case> cases = {
      {"a newcomer, from the peer that holds the most",
       {.each_other = 4, .all_others = 6},
       {{ACCOUNT, 2, 0}, {OVERLAY, 4, 0}},
       DEVICE,
       &OVERLAY},
      {"from the next when the one that holds the most offers nothing",
       {.each_other = 5, .all_others = 8},
       {{ACCOUNT, 0, 5}, {OVERLAY, 3, 0}},
       DEVICE,
       &OVERLAY},
      {"a newcomer, from a peer that holds a single place",
       {.each_other = 4, .all_others = 2},
       {{ACCOUNT, 1, 0}, {OVERLAY, 0, 1}},
       DEVICE,
       &ACCOUNT},
      {"from nobody when nobody offers",
       {.each_other = 4, .all_others = 6},
       {{ACCOUNT, 0, 4}, {OVERLAY, 0, 2}},
       DEVICE,
       nullptr},
      {"a peer at its even share, from one that holds two more",
       {.each_other = 6, .all_others = 9},
       {{ACCOUNT, 5, 0}, {OVERLAY, 3, 0}, {DEVICE, 1, 0}},
       OVERLAY,
       &ACCOUNT},
      {"not a peer above its even share, though another holds two more",
       {.each_other = 8, .all_others = 14},
       {{ACCOUNT, 7, 0}, {OVERLAY, 5, 0}, {DEVICE, 1, 0}, {THIRD, 1, 0}},
       OVERLAY,
       nullptr},
      {"not from a peer that holds only one more",
       {.each_other = 4, .all_others = 7},
       {{ACCOUNT, 4, 0}, {OVERLAY, 3, 0}},
       OVERLAY,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerPlaces places(c.limits);
    std::vector<PeerPlaces::Place> held;
    std::vector<std::string> ended;
    for (const Holding& holding : c.before) {
      for (std::size_t i = 0; i < holding.offered + holding.kept; ++i) {
        auto place = places.enter(holding.peer);
        ASSERT_TRUE(place);
        if (i < holding.offered) {
          place->may_be_taken([&ended, key = holding.peer.key] { ended.push_back(key); });
        }
        held.push_back(std::move(*place));
      }
    }
    auto entered = places.enter(c.entrant);
    EXPECT_EQ(entered.has_value(), c.gives != nullptr);
    EXPECT_EQ(ended, c.gives ? std::vector{c.gives->key} : std::vector<std::string>{});
  }
}

// The place taken is the oldest its peer offers; it ends its holder once, and is given back by
// the taking alone: its holder letting go of it later frees nothing.
TEST(PeerPlaces, ATakenPlaceIsTheOldestOfferedAndGivenBackOnce) {
  PeerPlaces places({.each_other = 4, .all_others = 5});
  std::vector<int> ended;
  std::vector<PeerPlaces::Place> account;
  for (int i = 0; i < 4; ++i) account.push_back(std::move(*places.enter(ACCOUNT)));
  // The first serves a request; the others wait for one, the last offered first.
  for (int i : {3, 2, 1}) account[i].may_be_taken([&ended, i] { ended.push_back(i); });
  // An offer withdrawn is not taken, and one made again replaces the first.
  ASSERT_TRUE(account[1].may_not_be_taken());
  account[2].may_be_taken([&ended] { ended.push_back(20); });
  auto overlay = places.enter(OVERLAY);
  ASSERT_TRUE(overlay);

  auto device = places.enter(DEVICE);
  ASSERT_TRUE(device);
  EXPECT_EQ(ended, std::vector{20});
  EXPECT_FALSE(account[2].may_not_be_taken());
  account[2].may_be_taken([&ended] { ended.push_back(21); });
  account[2].leave();
  // Still full, so the next newcomer takes the next oldest offered.
  auto third = places.enter(THIRD);
  EXPECT_TRUE(third);
  EXPECT_EQ(ended, (std::vector{20, 3})) << "a taken place was given back twice";

  // A place given back by its holder makes room without taking any.
  account[0].leave();
  auto again = places.enter(OVERLAY);
  EXPECT_TRUE(again);
  EXPECT_EQ(ended, (std::vector{20, 3}));
  // The own account's places are never offered.
  auto own = places.enter(OWN);
  own->may_be_taken([&ended] { ended.push_back(0); });
  EXPECT_TRUE(own->may_not_be_taken());
}

// Which of the places that the peer that holds the most offers is taken: the oldest that waits
// for a request, and only when none waits, the oldest that replies; a later offer of a place
// replaces the earlier one, kind and all.
TEST(PeerPlaces, APlaceThatWaitsForARequestIsTakenBeforeOneThatReplies) {
  using Offer = PeerPlaces::Offer;
  constexpr Offer waiting = Offer::waiting_for_request;
  constexpr Offer replying = Offer::replying;
  struct Offered {
    int place;
    Offer offer;
  };
  struct Case {
    const char* name;
    std::vector<Offered> offers;  // in the order made, of the account's places 0 to 3
    std::vector<int> withdrawn;
    int taken;
  };
  const std::vector<Case> cases = {
      {"one that waits, though one that replies is older", {{0, replying}, {1, waiting}}, {}, 1},
      {"the oldest of those that wait",
       {{3, waiting}, {0, replying}, {2, waiting}, {1, waiting}},
       {},
       1},
      {"the oldest that replies when none waits", {{3, replying}, {2, replying}}, {}, 2},
      {"one whose reply is out waits again", {{0, replying}, {1, replying}, {0, waiting}}, {}, 0},
      {"one that began a reply waits no more", {{0, waiting}, {1, waiting}, {0, replying}}, {}, 1},
      {"not one withdrawn", {{0, waiting}, {1, replying}}, {0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The account holds the most of a full total; the device, a newcomer, takes one of its places.
    PeerPlaces places({.each_other = 4, .all_others = 5});
    std::vector<PeerPlaces::Place> account;
    std::vector<int> ended;
    for (int i = 0; i < 4; ++i) account.push_back(std::move(*places.enter(ACCOUNT)));
    auto overlay = places.enter(OVERLAY);
    ASSERT_TRUE(overlay);
    for (const Offered& offered : c.offers) {
      account[static_cast<std::size_t>(offered.place)].may_be_taken(
          [&ended, i = offered.place] { ended.push_back(i); }, offered.offer);
    }
    for (int i : c.withdrawn) ASSERT_TRUE(account[static_cast<std::size_t>(i)].may_not_be_taken());
    EXPECT_TRUE(places.enter(DEVICE));
    EXPECT_EQ(ended, std::vector{c.taken});
    EXPECT_FALSE(account[static_cast<std::size_t>(c.taken)].may_not_be_taken());
  }
}

// The peer that holds the most gives the place, whatever its places do: peers whose replies are
// never read would otherwise be spared, and a smaller peer's idle connections taken instead.
TEST(PeerPlaces, ThePeerThatHoldsTheMostGivesThoughItsPlacesReply) {
  PeerPlaces places({.each_other = 4, .all_others = 5});
  std::vector<std::string> ended;
  std::vector<PeerPlaces::Place> held;
  for (const Peer* peer : {&ACCOUNT, &ACCOUNT, &ACCOUNT, &OVERLAY, &OVERLAY}) {
    held.push_back(std::move(*places.enter(*peer)));
    held.back().may_be_taken(
        [&ended, key = peer->key] { ended.push_back(key); },
        peer == &ACCOUNT ? PeerPlaces::Offer::replying : PeerPlaces::Offer::waiting_for_request);
  }
  EXPECT_TRUE(places.enter(DEVICE));
  EXPECT_EQ(ended, std::vector{ACCOUNT.key});
}

}  // namespace
}  // namespace qel::desktop
