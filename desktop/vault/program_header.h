#pragma once
// What the start of a program's file makes the kernel and the dynamic loader open besides it: a
// script's "#!" interpreter, read as the kernel reads it, or a binary's own loader (its ELF
// interpreter), the folders its RPATH and RUNPATH name and the libraries it needs.

#include <optional>
#include <string>
#include <vector>

#include "protocol/result.h"

namespace qel::desktop::vault {

struct ProgramHeader {
  bool script = false;  // a "#!" line, whose interpreter the kernel starts in its place
  // The "#!" interpreter or the ELF interpreter, as the file writes it.
  std::optional<std::string> interpreter;
  // The entries of DT_RPATH and DT_RUNPATH in order, tokens such as $ORIGIN unexpanded.
  std::vector<std::string> library_folders;
  // The DT_NEEDED names.
  std::vector<std::string> needed;
};

// Reads the header of the regular file open as `fd`. A file that is neither a script nor an ELF
// file of this machine's byte order has nothing to add (the kernel starts no such file). Fails
// with a sentence when a "#!" line names no interpreter the kernel would take, or an ELF file's
// program or dynamic headers cannot be read.
Result<ProgramHeader> read_program_header(int fd);

}  // namespace qel::desktop::vault
