#pragma once

#include <QHash>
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
    // What the scheduler has counted for one thread so far.
    struct ThreadRun
    {
        qint64 cpuNs = 0; // time on a CPU
        qint64 waits = 0; // times it gave the CPU up to wait for something (voluntary switches)
    };
    // Per live thread of the process, by thread id; empty once the process is gone.
    static QHash<qint64, ThreadRun> threadRuns(qint64 pid);
    // Whether a thread of both samples ran between them and never waited: it spins. A loaded
    // machine only takes such a thread off the CPU now and then; a thread that works and then
    // waits for its next task counts a wait.
    static bool spinsBetween(const QHash<qint64, ThreadRun> &before,
                             const QHash<qint64, ThreadRun> &after);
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
    // The number a field of a status file (of a process or a thread) begins with; -1 if none.
    static qint64 statusField(const QString &path, const char *key);
};
