// Display names, state lines, remaining time and the request form's rules, as tables.
#include <gtest/gtest.h>

#include "app/owner/access/items.h"
#include "app/owner/access/request_form.h"
#include "app/owner/access/texts.h"

namespace qel::app::owner::access {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// A fixed moment that the form tests pass in as the current time, so no result depends on the real
// clock.
const TimePoint NOW = TimePoint(seconds(1'800'000'000));

// Only the string "seat" under "verified" lets the label be shown; "key" and true do not, even
// with a label present. A label of 100 characters is cut to 80, and one that is missing or not a
// string gives the generic name. Unverified requesters show the first 8 characters of the subject,
// or "unknown" when there is none or when "requester" is not an object.
TEST(AccessItems, IdentityOfVerifiedAndUnknownWorkloads) {
  const std::string hundred(100, 'x');
  // Graphemes, not bytes or code points: "e" + combining acute counts as one.
  std::string accents;
  // Each "e" with its accent takes 3 bytes in UTF-8, so the string is 30 bytes long and the
  // expected 8 characters are its first 24 bytes. Cutting by bytes or code points would keep fewer
  // letters.
  for (int i = 0; i < 10; ++i) accents += "e\u0301";
  const struct {
    json item;
    std::string name;
  } cases[] = {
      {{{"requester", {{"verified", "seat"}, {"label", hundred}}}}, std::string(80, 'x')},
      {{{"requester", {{"verified", "seat"}}}}, "Verified workload"},
      {{{"requester", {{"verified", "seat"}, {"label", 7}}}}, "Verified workload"},
      {{{"requester", {{"verified", "key"}, {"label", "Named"}, {"subject", "abcdef0123456789"}}}},
       "Unknown workload · abcdef01"},
      {{{"requester", {{"verified", true}, {"subject", accents}}}},
       "Unknown workload · " + accents.substr(0, 8 * 3)},
      {{{"requester", "seat"}}, "Unknown workload · unknown"},
      {json::object(), "Unknown workload · unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(identity(c.item), c.name) << c.item.dump();
}

// "needs_approval" has its own wording. Other states get a capital at the start of each word and
// small letters after it, where tabs and newlines also separate words and are kept. The É case
// needs case mapping beyond ASCII.
TEST(AccessItems, StateLines) {
  const std::pair<const char*, const char*> cases[] = {
      {"needs_approval", "Needs your approval"}, {"running", "Running"},
      {"PAUSED now", "Paused Now"},               {"unknown", "Unknown"},
      {"a\tb\nc", "A\tB\nC"},                      {"ÉTAT", "État"},
      {"", ""},
  };
  for (const auto& [state, line] : cases) EXPECT_EQ(state_line(state), line) << state;
}

// Time left is rounded up to whole minutes before it is split into hours: 3570 s is 59.5 minutes,
// becomes 60 and reads "1h 0m", while 3601 s becomes 61 and reads "1h 1m". Exactly zero already
// counts as expired. Values that are not numbers, or too far off in either direction, give no
// text.
TEST(AccessItems, RemainingTime) {
  const double now = 1'800'000'000.5;
  const struct {
    json expires;
    std::optional<std::string> text;
  } cases[] = {
      {now + 30, "1 minute remaining"},
      {now + 90, "2 minutes remaining"},
      {now + 720, "12 minutes remaining"},
      {now + 3570, "1h 0m remaining"},
      {now + 3600, "1h 0m remaining"},
      {now + 3601, "1h 1m remaining"},
      {now + 7500, "2h 5m remaining"},
      {now, "Expired"},
      {now - 4000, "Expired"},
      {1e300, std::nullopt},
      {-1e300, std::nullopt},
      {"soon", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(remaining_time(c.expires, now), c.text) << c.expires.dump();
  // JSON text has no infinity or NaN, but a json value built from a double can hold them, so the
  // number check alone does not keep them out.
  EXPECT_EQ(remaining_time(std::numeric_limits<double>::infinity(), now), std::nullopt);
  EXPECT_EQ(remaining_time(std::numeric_limits<double>::quiet_NaN(), now), std::nullopt);
}

Supported all_supported() {
  return Supported::from(json{{"assurance", {"standard", "strict"}},
                              {"background", {"continue_approved", "pause_when_locked"}},
                              {"capabilities", {"read", "act", "navigate"}}});
}

// The maximum is the requested time held between 1 and 86400 s, or 18000 s when the request has no
// integral number. The starting choice is also capped at 18000 s: a request for 86400 starts at
// 18000 with a maximum of 86400. A request for 600 s is shorter than the fixed choices, so the
// form starts on an explicit end, NOW + 600 s.
TEST(AccessForm, SelectClampsTheRequestedDuration) {
  const struct {
    json duration;
    std::int64_t seconds, maximum;
    bool until;
    std::array<bool, 4> segments;
  } cases[] = {
      {nullptr, 18000, 18000, false, {true, true, true, true}},
      {600, 600, 600, true, {false, false, false, true}},
      {3600, 3600, 3600, false, {true, true, false, true}},
      {86400, 18000, 86400, false, {true, true, true, true}},
      {1e300, 18000, 86400, false, {true, true, true, true}},
      {-5, 1, 1, true, {false, false, false, true}},
      {0, 1, 1, true, {false, false, false, true}},
      {600.0, 600, 600, true, {false, false, false, true}},
      {600.5, 18000, 18000, false, {true, true, true, true}},  // not integral: the default
      {"600", 18000, 18000, false, {true, true, true, true}},
      {json::number_unsigned_t(UINT64_MAX), 18000, 86400, false, {true, true, true, true}},
  };
  for (const auto& c : cases) {
    json request = {{"id", "r"}};
    // A null in the table stands for a request without the member, not for one that sends null.
    if (!c.duration.is_null()) request["requested_duration_s"] = c.duration;
    const auto form = RequestForm::select(request, all_supported(), NOW);
    EXPECT_EQ(form.seconds, c.seconds) << c.duration;
    EXPECT_EQ(form.maximum_duration, c.maximum) << c.duration;
    EXPECT_EQ(form.custom_end.has_value(), c.until) << c.duration;
    if (c.until) {
      EXPECT_EQ(*form.custom_end, NOW + seconds(c.seconds));
    }
    // Segment 1 is 3600 s, 2 is 18000 s and 3 is the explicit end; no row of this table starts on
    // segment 0.
    EXPECT_EQ(form.segment(), c.until ? 3 : c.seconds == 3600 ? 1 : 2);
    EXPECT_EQ(form.segments_enabled(), c.segments) << c.duration;
  }
}

// The starting choices are the request narrowed to what is supported: the target without an id and
// the unsupported "paint" drop out. With both modes on offer, "standard" and "pause_when_locked"
// win, the latter although it is listed second.
TEST(AccessForm, SelectStartsFromWhatTheHelperSupports) {
  const json request = {{"id", "r"},
                        {"targets", {{{"id", "t2"}, {"origin", "https://b"}}, {{"id", "t1"}}, {{"origin", "x"}}}},
                        {"capabilities", {"navigate", "read", "act", "paint"}}};
  auto form = RequestForm::select(request, all_supported(), NOW);
  EXPECT_EQ(form.assurance, "standard");
  EXPECT_EQ(form.background, "pause_when_locked");
  EXPECT_EQ(form.targets, (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(form.capabilities, (std::set<std::string>{"act", "navigate", "read"}));

  // With one mode on offer, the form takes that one instead of its usual preference.
  const auto strict_only = Supported::from(
      json{{"assurance", {"strict"}}, {"background", {"continue_approved"}}, {"capabilities", {"read"}}});
  form = RequestForm::select(request, strict_only, NOW);
  EXPECT_EQ(form.assurance, "strict");
  EXPECT_EQ(form.background, "continue_approved");
  EXPECT_EQ(form.capabilities, (std::set<std::string>{"read"}));
  // A malformed member counts as empty.
  EXPECT_TRUE(Supported::from(json{{"assurance", {"standard", 1}}}).assurance.empty());
  // Input that is not an object gives empty lists too.
  EXPECT_TRUE(Supported::from(json::array()).capabilities.empty());
}

// Whole hours are named in hours, the rest in minutes rounded down but at least 1: 59 s gives 1,
// and 7260 s is 121 minutes because it is not a whole number of hours.
TEST(AccessForm, AllowTitle) {
  RequestForm form;
  const std::pair<std::int64_t, const char*> cases[] = {
      {600, "Allow for 10 minutes"}, {59, "Allow for 1 minutes"},  {1, "Allow for 1 minutes"},
      {900, "Allow for 15 minutes"}, {3600, "Allow for 1 hour"},   {18000, "Allow for 5 hours"},
      {7260, "Allow for 121 minutes"},
  };
  for (const auto& [seconds, title] : cases) {
    form.seconds = seconds;
    EXPECT_EQ(form.allow_title(), title);
  }
  // An explicit end takes precedence over the seconds, which still hold 7260 from the last row
  // above.
  form.custom_end = NOW + seconds(600);
  EXPECT_EQ(form.allow_title(), "Allow until " + short_time(NOW + seconds(600)));
  EXPECT_FALSE(short_time(NOW).empty());
}

// The steps share one form, so their order matters. Segment 3 without a time falls back to 18000 s
// from now, and a given time is taken as it is. Leaving segment 3 must clear the explicit end, and
// -1, no segment, falls back to 900 s.
TEST(AccessForm, DurationControl) {
  RequestForm form = RequestForm::select({{"id", "r"}}, all_supported(), NOW);
  form.duration_changed(3, std::nullopt, NOW);
  EXPECT_EQ(form.custom_end, NOW + seconds(18000));
  form.duration_changed(3, NOW + seconds(42), NOW);
  EXPECT_EQ(form.custom_end, NOW + seconds(42));
  form.duration_changed(-1, std::nullopt, NOW);
  EXPECT_FALSE(form.custom_end);
  EXPECT_EQ(form.seconds, 900);
  form.duration_changed(1, std::nullopt, NOW);
  EXPECT_EQ(form.seconds, 3600);
}

TEST(AccessForm, PrepareChecksInOrder) {
  const json request = {{"id", "r"},
                        {"requested_duration_s", 600},
                        {"targets", {{{"id", "zeta"}, {"origin", "https://z"}}, {{"id", "alpha"}, {"origin", "https://a"}}}},
                        {"capabilities", {"navigate", "read"}}};
  const auto supported = all_supported();
  const RequestForm base = RequestForm::select(request, supported, NOW);
  // Gives the refusal's text, marked when its kept flag is set, or an empty string when the
  // arguments were accepted.
  const auto refusal = [&](const RequestForm& form, const Supported& with, TimePoint at) {
    const auto result = prepare_arguments(form, with, "r", at);
    const auto* refused = std::get_if<FormRefusal>(&result);
    return refused ? refused->text + (refused->kept ? " [kept]" : "") : std::string();
  };
  RequestForm form = base;
  form.assurance = "strict-ish";
  form.targets.clear();  // a later check would fail too: the first one speaks
  EXPECT_EQ(refusal(form, supported, NOW),
            "This approval mode is not available. Refresh and review the request.");
  // The form still holds "navigate", which is no longer supported. Its targets are empty as well,
  // so this also shows that the ability check comes before the check for empty choices.
  auto fewer = supported;
  fewer.capabilities = {"read"};
  form = base;
  form.targets.clear();
  EXPECT_EQ(refusal(form, fewer, NOW),
            "Available abilities changed. Review the request again. [kept]");
  EXPECT_EQ(refusal(form, supported, NOW), "Choose at least one website and one ability.");
  form = base;
  form.capabilities.clear();
  EXPECT_EQ(refusal(form, supported, NOW), "Choose at least one website and one ability.");
  // "Until…" 600 s ahead: fine now, refused once that end has passed or lies past the maximum.
  EXPECT_EQ(refusal(base, supported, NOW), "");
  // At this moment 0 s remain, below the minimum of 1.
  EXPECT_EQ(refusal(base, supported, NOW + seconds(600)),
            "Choose an end time within the requested duration.");
  form = base;
  // One second past the maximum of 600 that the request set.
  form.custom_end = NOW + seconds(601);
  EXPECT_EQ(refusal(form, supported, NOW), "Choose an end time within the requested duration.");
  form.custom_end = NOW + std::chrono::milliseconds(1500);  // truncated to 1 s: accepted
  EXPECT_EQ(refusal(form, supported, NOW), "");
  // Truncates to 0 s, so it is refused like an end that has passed.
  form.custom_end = NOW + std::chrono::milliseconds(999);
  EXPECT_EQ(refusal(form, supported, NOW), "Choose an end time within the requested duration.");

  // The duration is counted from the moment of preparing, not of selecting: 600 s less the 10 that
  // went by leaves 590. The targets come out sorted because the form keeps them in a set.
  const auto arguments = std::get<json>(prepare_arguments(base, supported, "r", NOW + seconds(10)));
  EXPECT_EQ(arguments, (json{{"request_id", "r"},
                             {"duration_s", 590},
                             {"targets", {"alpha", "zeta"}},
                             {"capabilities", {"navigate", "read"}},
                             {"assurance", "standard"},
                             {"background", "pause_when_locked"}}));
  // The comparison above would also accept 590.0, since json compares numbers by value, so the
  // integer type needs its own check.
  EXPECT_TRUE(arguments["duration_s"].is_number_integer());
}

// The echo must match as a json value: member order and 600.0 against 600 make no difference, but
// an added member, another array order or a changed number does. Array order counts even though
// the form treats targets as a set, so the echo has to repeat the list as sent.
TEST(AccessForm, EchoMustEqualTheArguments) {
  const json sent = {{"request_id", "r"}, {"duration_s", 600}, {"targets", {"a", "b"}},
                     {"capabilities", {"read"}}, {"assurance", "standard"}, {"background", "continue_approved"}};
  json same_other_member_order = json::parse(
      R"({"background":"continue_approved","assurance":"standard","capabilities":["read"],"targets":["a","b"],"duration_s":600.0,"request_id":"r"})");
  EXPECT_TRUE(echo_matches(same_other_member_order, sent));
  json extra = sent;
  extra["note"] = "x";
  EXPECT_FALSE(echo_matches(extra, sent));
  json reordered = sent;
  reordered["targets"] = {"b", "a"};
  EXPECT_FALSE(echo_matches(reordered, sent));
  json longer = sent;
  longer["duration_s"] = 601;
  EXPECT_FALSE(echo_matches(longer, sent));
  EXPECT_FALSE(echo_matches(json::array(), sent));
}

}  // namespace
}  // namespace qel::app::owner::access
