#pragma once
// The records of the monitor's snapshot stream and their JSON form. Every record is written
// compactly with its fields in a fixed order and every field present (`null` for an absent
// value); doubles in their shortest round-trip form, `null` when not finite; strings with only
// the escapes JSON needs and every malformed UTF-8 sequence written as U+FFFD.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qel::resources {

struct Process {
  std::string id;  // "<boot time>:<pid>:<start ticks>"
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> ppid;
  std::uint64_t started = 0;
  std::string name;
  std::optional<std::string> executable;
  std::optional<std::string> cwd;
  double cpu = 0;
  std::uint64_t resident = 0;
  std::optional<std::uint64_t> virtual_memory;
  std::optional<std::uint64_t> footprint;
  std::string group_id;
  std::string group_name;
  std::string kind;
  std::string evidence;
  std::optional<std::string> service;
  std::vector<std::string> ports;
  std::uint64_t read_bytes = 0;
  std::uint64_t written_bytes = 0;
};

struct Group {
  std::string id;
  std::string name;
  std::string kind;
  std::uint64_t count = 0;
  double cpu = 0;
  std::uint64_t footprint = 0;
  std::uint64_t measured = 0;
  std::uint64_t resident = 0;
  std::vector<std::string> ports;
};

struct Service {
  std::string label;
  std::optional<std::uint32_t> pid;
  std::int32_t last_exit = 0;
  bool operator==(const Service&) const = default;
};

struct Point {
  std::uint64_t at = 0;
  double cpu = 0;
  std::uint64_t memory = 0;
  std::uint64_t swap = 0;
  bool operator==(const Point&) const = default;
};

struct Snapshot {
  std::uint32_t schema = 1;
  std::uint64_t at = 0;
  std::string state;
  std::vector<std::string> issues;
  std::string host;
  std::uint64_t cores = 0;
  double cpu = 0;
  std::uint64_t memory_total = 0;
  std::uint64_t memory_used = 0;
  std::uint64_t swap_used = 0;
  std::uint64_t uptime = 0;
  std::uint32_t collector_pid = 0;
  std::uint64_t duration_ms = 0;
  std::optional<std::uint64_t> attribution_at;
  std::vector<Process> processes;
  std::vector<Group> groups;
  std::vector<Service> services;
  std::vector<Point> history;
};

// Processes by footprint descending, those without one last, ties by pid.
void sort_processes(std::vector<Process>& processes);

std::string to_json(const Snapshot& snapshot);
std::string to_json(const std::vector<Point>& points);

}  // namespace qel::resources
