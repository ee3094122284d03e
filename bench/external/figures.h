#pragma once
// What every figure of the external benchmarks is printed with.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace qel::bench {

// The three load averages of /proc/loadavg.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The sample at fraction `p` of the sorted samples (-1 when there are none).
inline double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return -1;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

}  // namespace qel::bench
