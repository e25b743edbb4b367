// Shared between the kit's own parts.
#pragma once

namespace xfs {

// Forgets every SD slot (a new boot).
void sdReset();

}  // namespace xfs
