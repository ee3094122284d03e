/*
 * Opening answers the same error each time, never a Vault.
 */
#include "desktop/vault.h"

namespace qel::desktop::vault {

Result<Vault> Vault::open_default() { return fail("vault unavailable"); }

}  // namespace qel::desktop::vault
