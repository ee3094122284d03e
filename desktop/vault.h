#pragma once
// The owner vault as the service state holds it. Until the vault is built it never opens, so
// the service runs with the vault absent (vault requests then answer 503).

#include "protocol/result.h"

namespace qel::desktop::vault {

class Vault {
 public:
  Vault(Vault&&) = default;
  Vault& operator=(Vault&&) = default;

  // Opens the owner vault in its default place.
  static Result<Vault> open_default();

 private:
  Vault() = default;
};

}  // namespace qel::desktop::vault
