/*
 * Sets up a fake client program in a folder and steers it through files in its home. The setters
 * rewrite those files and the program's log is read back from there, so the object itself holds
 * just the two paths. A document or mode stays in force until it is written again.
 */
#include "fake_bn.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "argv_log.h"

namespace qel::desktop::decide::testing {

namespace fs = std::filesystem;

namespace {

// The temporary stream closes at the end of the statement, so the full text is on disk before the
// caller goes on.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The program itself is a script that the web client's browser tests run as well.
std::string script() {
  std::ifstream file(QEL_FAKE_BN_SCRIPT, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

FakeBn::FakeBn(const fs::path& folder, bool with_seat, const std::string& handle)
    : program_(folder / "bn"), home_(folder / "bn-home") {
  write_text(program_, script());
  ::chmod(program_.c_str(), 0700);
  fs::create_directories(home_);
  // The handle goes into the JSON unescaped, so it must not contain quotes or backslashes.
  if (with_seat) write_text(home_ / "config.json", "{\"handle\":\"" + handle + "\"}");
  document("{}");
}

void FakeBn::document(const std::string& json) const { write_text(home_ / "doc.json", json); }

void FakeBn::document_for(const std::string& name, const std::string& json) const {
  write_text(home_ / (name + ".json"), json);
}

void FakeBn::mode(const std::string& mode) const { write_text(home_ / "mode", mode); }

void FakeBn::remove_seat() const { fs::remove(home_ / "config.json"); }

std::vector<std::vector<std::string>> FakeBn::runs() const {
  return desktop::testing::read_argv_log(home_ / "argv.log");
}

// Removing a log that does not exist is no error, so this may be called before the first run.
void FakeBn::clear_runs() const { fs::remove(home_ / "argv.log"); }

}  // namespace qel::desktop::decide::testing
