// A boot server's command frame, checked before any field of it is used.
#pragma once

#include <vector>

#include "tftp_generated.h"

namespace kesh {

// The command in the frame; throws "Broken message" for a frame that fails verification or names
// a command this card does not know.
const Config::Tftp_cmd* verified_command(const std::vector<unsigned char>& frame);

}  // namespace kesh
