// Ctrl-C and SIGTERM while a module is being written: the first signal asks
// the transfer to stop at the next piece boundary, a second one ends the
// process at once.
#pragma once

namespace Interrupt {

// Installs the handlers for its lifetime; outside it the signals keep their
// ordinary effect.
class Guard {
public:
    Guard();
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

// True once a first signal arrived under a Guard.
bool requested();
// The signal that asked to stop (SIGINT, SIGTERM), or 0.
int signal();

}  // namespace Interrupt
