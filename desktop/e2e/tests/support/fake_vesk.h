#pragma once
// A stand-in for `qel-vesk test <script>`: it writes what it was started with to
// $FAKE_VESK_RECORD (arguments, QEL_SEAT, open descriptors above 2, what its standard streams
// are, its pid), creates the run directory <QEL_HOME>/e2e/<name>-<seconds> with one step, lives
// $FAKE_VESK_SECONDS (or until the file <record>.release exists) and then writes result.json.

#include <filesystem>
#include <nlohmann/json.hpp>

namespace qel::desktop::e2e_test {

// Writes the program into `folder`; returns its path.
std::filesystem::path write_fake_vesk(const std::filesystem::path& folder);

// The record as JSON once the program has written it (waits up to 30 s), else null.
nlohmann::json wait_record(const std::filesystem::path& record);

}  // namespace qel::desktop::e2e_test
