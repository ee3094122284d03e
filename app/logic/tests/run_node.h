#pragma once
// Runs a program through node, as the pages' scripts run, and returns what it printed. The
// program goes into a temporary file with the given extension (".js", or ".mjs" for a module).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace qel::app {

inline std::string run_in_node(const std::string& program, const std::string& extension = ".js") {
  std::string path = "/tmp/qel-app-node-XXXXXX" + extension;
  const int fd = mkstemps(path.data(), static_cast<int>(extension.size()));
  EXPECT_EQ(write(fd, program.data(), program.size()), static_cast<ssize_t>(program.size()));
  close(fd);
  std::string output;
  if (FILE* pipe = popen(("node " + path).c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
  }
  unlink(path.c_str());
  return output;
}

}  // namespace qel::app
