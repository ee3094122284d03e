#pragma once
// A stand-in for the owner's Brannic client `bn`, written from what the service asks of it:
// it insists on "--home <home>" first, logs its arguments to <home>/argv.log (one run a line,
// arguments separated by "|"), prints a document and exits 0. The document is, when it exists,
// <home>/get-<id>.json for "get <id>", <home>/page-<cursor or "first">.json for "read ... [--before
// <cursor>]", <home>/doc-<verb>.json for the verb (the word after "--op-id <op>" for a
// reaction); else <home>/doc.json. <home>/mode changes that:
//   sleep <s>           answer after <s> seconds
//   stdout <n>          print exactly <n> bytes instead of the document
//   stderr <n>          also write <n> bytes to standard error
//   exit <code>         print the document, then exit with <code>
//   not-utf8            print a byte that is not UTF-8
//   grandchild          leave a process behind that holds both pipes, then answer at once
//   refuse              a say records its refusal in <home>/ops/<op id>.json and exits 1

#include <filesystem>
#include <string>
#include <vector>

namespace qel::desktop::decide::testing {

class FakeBn {
 public:
  // Writes the program into `folder` and makes `home` (with config.json holding `handle`
  // unless `with_seat` is false).
  FakeBn(const std::filesystem::path& folder, bool with_seat = true,
         const std::string& handle = "owner");
  const std::filesystem::path& program() const { return program_; }
  const std::filesystem::path& home() const { return home_; }

  void document(const std::string& json) const;
  // <home>/<name>.json: "get-<id>", "page-<cursor>", "page-first" or "doc-<verb>".
  void document_for(const std::string& name, const std::string& json) const;
  void mode(const std::string& mode) const;
  void remove_seat() const;
  // Each run's arguments after "--home <home>".
  std::vector<std::vector<std::string>> runs() const;
  void clear_runs() const;

 private:
  std::filesystem::path program_, home_;
};

}  // namespace qel::desktop::decide::testing
