#pragma once
// A program's bytes read into its copy while a second thread hashes what has arrived, so that
// the copy and its fingerprint take about as long as reading the program once and hashing it.
// The hash is of the bytes in the copy, each hashed after it was written there and before the
// copier moves on; nothing else writes the copy meanwhile (see program_copy.h).

#include <sys/stat.h>

#include <string>

#include "protocol/result.h"

namespace qel::desktop::vault {

// Reads the whole content of `source`, a regular file whose attributes were `opened` before its
// first byte was read, into `copy` (room for `opened.st_size` bytes) and answers the SHA-256 of
// those bytes (64 lower-case hexadecimal digits). PROGRAM_CHANGED when the file was written
// meanwhile (the copy may hold neither version): it ends before its size or holds more, or its
// size or modification time once it has been read differ from `opened`; the read's error
// otherwise.
Result<std::string> copy_and_hash(int source, const struct stat& opened, char* copy);

}  // namespace qel::desktop::vault
