#include "ProcessGroup.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

void ProcessGroup::setOwnGroup(QProcess &process, int deathSignal)
{
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec. The getppid check catches a parent that died before
    // prctl took effect, in which case no death signal would ever come.
    process.setChildProcessModifier([parent, deathSignal] {
        ::setsid();
        ::prctl(PR_SET_PDEATHSIG, deathSignal);
        if (::getppid() != parent)
            ::_exit(1);
    });
}

void ProcessGroup::signal(qint64 leader, int signal)
{
    // Leaders of 0 or below are skipped, since kill with pid 0 would signal the caller's own
    // group.
    if (leader > 0)
        ::kill(-static_cast<pid_t>(leader), signal);
}
