// The top of the program: main arranges for the kernel's first task to run startup.
#pragma once

namespace quarn {

// Brings the card up; runs on the board support's "Main Task".
void startup();

}  // namespace quarn
