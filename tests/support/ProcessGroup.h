#pragma once

#include <QProcess>

// Child processes in a process group of their own, so that everything they fork can be ended
// with them.
class ProcessGroup
{
public:
    // Before start: the process leads a new session (and group, named by its pid) and gets
    // `deathSignal` when the thread that started it ends. It does not run at all if its parent
    // was already gone when it got that far.
    static void setOwnGroup(QProcess &process, int deathSignal);
    // Sends `signal` to every process of the group that `leader` leads.
    static void signal(qint64 leader, int signal);
};
