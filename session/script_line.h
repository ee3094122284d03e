#pragma once
// A script's "#!" line read the way the kernel reads it, for a program that the kernel may not
// start itself: a vault run's copy of a script held in a sealed file in memory where the system
// refuses to start such files. The keeper then starts the interpreter, which reads the script
// through /dev/fd/N, and no copy that another program could rewrite is ever opened.

#include <optional>
#include <string>
#include <vector>

#include "protocol/result.h"

namespace qel::session {

// The words to start for the program open on `program` (descriptor number kept across the
// start) with `command` (its first word is only the program's name): none when the file may be
// started as it is (some execute bit is set); else the interpreter, its argument when the line
// has one, "/dev/fd/<program>" and the rest of `command`, as the kernel builds them from the
// first 256 bytes. Fails with the system's text for a file that has no usable "#!" line.
Result<std::optional<std::vector<std::string>>> interpreter_words(
    int program, const std::vector<std::string>& command);

}  // namespace qel::session
