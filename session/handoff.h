#pragma once
// `qel-terminal handoff`: takes the lease, asks the keeper for a two-minute handoff ticket and
// writes the payload for an already paired device as a QR image and as a sidecar text file.
// The lease stays held on success, so that the ticket stays redeemable.

#include <cstdio>
#include <string>

#include "protocol/result.h"

namespace qel::session {

inline constexpr std::string_view kHandoffOffered =
    "Handoff offered for 120 seconds. Scan from an already paired device; keep the QR and "
    "sidecar private.\n";

// The QR path with its extension replaced by "handoff" (added when it has none).
std::string sidecar_path(const std::string& qr_path);

Status offer_handoff(const std::string& state_dir, const std::string& id, const std::string& node,
                     const std::string& qr_path, bool takeover, std::FILE* out);

}  // namespace qel::session
