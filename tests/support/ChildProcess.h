// Reaping of a test's child processes: a bounded grace period to end by
// itself, then SIGKILL, so a stuck child never outlives or hangs its test.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// Waits up to graceMs for pid to exit, then kills it; returns its wait status.
inline int reapChild(pid_t pid, int graceMs = 5000)
{
    int status = 0;
    for (int waited = 0; waited < graceMs; waited += 100) {
        if (waitpid(pid, &status, WNOHANG) != 0)
            return status;
        usleep(100 * 1000);
    }
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return status;
}
