#pragma once

#include <QList>
#include <QStringList>

// What Linux's /proc tells about other processes.
class ProcessInfo
{
public:
    // Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, ...; empty once the
    // process is gone.
    static QStringList stat(qint64 pid);
    // Running or sleeping, not a zombie.
    static bool isAlive(qint64 pid);
    // CPU time used so far (user and system), in clock ticks; -1 once the process is gone.
    static qint64 cpuTicks(qint64 pid);
    // Live processes whose chain of parents leads to `ancestor`.
    static QList<qint64> descendants(qint64 ancestor);
    // Live processes of the process group.
    static QList<qint64> groupMembers(qint64 group);
    // Open file descriptors of the process; -1 when they cannot be read.
    static int openFiles(qint64 pid);
    // A field of /proc/<pid>/status given in kB, such as "VmRSS" or "VmHWM"; -1 if unknown.
    static qint64 statusKiB(qint64 pid, const char *key);
    // Starts the peak resident memory ("VmHWM") of a process afresh.
    static void resetPeak(qint64 pid);

private:
    static QList<qint64> livePids();
};
