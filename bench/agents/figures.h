#pragma once
// What the agent and Brannic benchmarks print beside each figure: milliseconds, the load
// average, and p50/p99/max of a set of times.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace qel::bench {

using Clock = std::chrono::steady_clock;

inline double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Times {
  double p50, p99, max;
  std::size_t count;
};

inline Times percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
  return {at(0.5), at(0.99), ms.back(), ms.size()};
}

}  // namespace qel::bench
