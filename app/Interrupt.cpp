/*
 * Installs SIGINT and SIGTERM handlers for a Guard's lifetime and restores the previous actions in
 * its destructor. The first signal only records its number and prints a warning with write(),
 * which is async-signal-safe. requested() and signal() read that recorded number. A second signal
 * puts back the default action and raises itself again.
 */
#include "Interrupt.h"

#include <unistd.h>

#include <csignal>

namespace Interrupt {
namespace {

volatile sig_atomic_t gSignal = 0;
struct sigaction gPrevious[2];
constexpr int kSignals[2] = {SIGINT, SIGTERM};

void sHandle(int number)
{
    if (gSignal != 0) {
        // Second signal: the user means it.
        ::signal(number, SIG_DFL);
        ::raise(number);
        return;
    }
    gSignal = number;
    static const char kWarning[] = "\nWarning: the module is being written; stopping now may leave it in its loader. "
                                   "The update ends after the current piece (interrupt again to end at once).\n";
    const ssize_t ignored = ::write(STDERR_FILENO, kWarning, sizeof kWarning - 1);
    (void)ignored;
}

}  // namespace

Guard::Guard()
{
    struct sigaction action {};
    action.sa_handler = sHandle;
    action.sa_flags = SA_RESTART;  // the link threads' reads go on
    sigemptyset(&action.sa_mask);
    // The previous actions are saved by index in gPrevious so that the destructor restores each
    // signal's own action.
    for (int i = 0; i < 2; ++i)
        sigaction(kSignals[i], &action, &gPrevious[i]);
}

Guard::~Guard()
{
    for (int i = 0; i < 2; ++i)
        sigaction(kSignals[i], &gPrevious[i], nullptr);
}

bool requested()
{
    return gSignal != 0;
}

int signal()
{
    return gSignal;
}

}  // namespace Interrupt
