// The JSON form of the snapshot records: field order, nulls, numbers and text.
#include "resources/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qel::resources {
namespace {

// Compares the whole line as text, so a missing, added, renamed or reordered field fails. Fields
// the test leaves unset show their defaults, such as `schema` 1, `started` 0 and a null `ppid`.
TEST(Model, WritesEveryRecordWithItsFieldsInOrderAndNullsForAbsentValues) {
  Snapshot s;
  s.at = 1700000000;
  s.state = "degraded";
  s.issues = {"a", "b"};
  s.host = "box";
  s.cores = 8;
  s.cpu = 12.5;
  s.memory_total = 1;
  s.memory_used = 2;
  s.swap_used = 3;
  s.uptime = 4;
  s.collector_pid = 5;
  s.duration_ms = 6;
  Process p;
  p.id = "1:2:3";
  p.pid = 2;
  p.name = "kworker";
  // NaN stands for a CPU figure that does not exist; JSON has no such number, so it must come out
  // as null.
  p.cpu = std::numeric_limits<double>::quiet_NaN();
  p.group_id = "executable:kworker";
  p.group_name = "kworker";
  p.kind = "Process";
  p.evidence = "e";
  s.processes = {p};
  s.groups = {{.id = "g", .name = "n", .kind = "Process", .count = 2, .cpu = 0.1,
               .footprint = 7, .measured = 1, .resident = 9, .ports = {"*:80"}}};
  // One service without a pid and one with a pid cover both forms of the field.
  s.services = {{.label = "x.service", .pid = std::nullopt, .last_exit = -2},
                {.label = "y.service", .pid = 44, .last_exit = 0}};
  s.history = {{.at = 10, .cpu = 3, .memory = 4, .swap = 0}};
  EXPECT_EQ(
      to_json(s),
      R"({"schema":1,"at":1700000000,"state":"degraded","issues":["a","b"],"host":"box",)"
      R"("cores":8,"cpu":12.5,"memory_total":1,"memory_used":2,"swap_used":3,"uptime":4,)"
      R"("collector_pid":5,"duration_ms":6,"attribution_at":null,"processes":[{"id":"1:2:3",)"
      R"("pid":2,"ppid":null,"started":0,"name":"kworker","executable":null,"cwd":null,)"
      R"("cpu":null,"resident":0,"virtual_memory":null,"footprint":null,)"
      R"("group_id":"executable:kworker","group_name":"kworker","kind":"Process",)"
      R"("evidence":"e","service":null,"ports":[],"read_bytes":0,"written_bytes":0}],)"
      R"("groups":[{"id":"g","name":"n","kind":"Process","count":2,"cpu":0.1,"footprint":7,)"
      R"("measured":1,"resident":9,"ports":["*:80"]}],"services":[{"label":"x.service",)"
      R"("pid":null,"last_exit":-2},{"label":"y.service","pid":44,"last_exit":0}],)"
      R"("history":[{"at":10,"cpu":3,"memory":4,"swap":0}]})");
}

// A double gets the fewest digits that read back as the same value: 0.1 stays 0.1, while 100.0 / 3
// needs 17 digits. Whole numbers get no decimal point, and an exponent has at least two digits, as
// in 1.5e-07.
TEST(Model, WritesDoublesShortestAndNonFiniteAsNull) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0.1, "0.1"},
               {3, "3"},
               {1e100, "1e+100"},
               {1.5e-7, "1.5e-07"},
               {100.0 / 3, "33.333333333333336"},
               {INFINITY, "null"},
               {-INFINITY, "null"},
               {NAN, "null"}};
  for (const auto& c : cases) {
    // A point is the smallest record with a double in it, so each case can compare the full text.
    EXPECT_EQ(to_json(std::vector<Point>{{.at = 1, .cpu = c.value}}),
              std::string(R"([{"at":1,"cpu":)") + c.text + R"(,"memory":0,"swap":0}])");
  }
  EXPECT_EQ(to_json(std::vector<Point>{}), "[]");
}

TEST(Model, EscapesOnlyWhatJsonNeedsAndReplacesInvalidBytes) {
  // The length is given in bytes: 14, because é takes two. \xff can never start a character. \xc3
  // starts one of two bytes, but the bracket after it cannot continue it, so \xc3 alone is
  // replaced and the bracket stays.
  Service job{.label = std::string("a\"b\\c\n\x01 é \xff\xc3(", 14), .pid = 1, .last_exit = 0};
  Snapshot s;
  s.services = {job};
  auto line = to_json(s);
  // The quote, the backslash and the control characters are escaped, while é stays as it is. Each
  // of the two bad bytes becomes one replacement character.
  EXPECT_NE(line.find(R"("label":"a\"b\\c\n\u0001 é ��(")"), std::string::npos) << line;
}

// Pid 7 leads with 20; pids 3 and 5 tie at 10 and go by pid; pids 1 and 9 have no footprint and
// follow, also by pid.
TEST(Model, SortsProcessesByFootprintThenPidWithUnmeasuredLast) {
  std::vector<Process> processes(5);
  std::uint32_t pids[] = {9, 3, 7, 1, 5};
  std::optional<std::uint64_t> footprints[] = {std::nullopt, 10, 20, std::nullopt, 10};
  for (int i = 0; i < 5; ++i) {
    processes[i].pid = pids[i];
    processes[i].footprint = footprints[i];
  }
  sort_processes(processes);
  std::vector<std::uint32_t> order;
  for (const auto& p : processes) order.push_back(p.pid);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{7, 3, 5, 1, 9}));
}

}  // namespace
}  // namespace qel::resources
