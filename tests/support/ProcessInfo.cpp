/*
 * Reads Linux's /proc to answer tests' questions about processes. stat splits a process's stat
 * line, and isAlive and livePids filter out zombies and vanished pids. descendants and
 * groupMembers scan every live process through stat. threadRuns samples each thread's CPU time and
 * voluntary context switches, and spinsBetween compares two such samples. A process that ends
 * mid-scan reads as empty or -1 rather than causing a failure.
 */
#include "ProcessInfo.h"

#include <QDir>
#include <QFile>

QStringList ProcessInfo::stat(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The command name may hold blanks and parentheses; the fields follow its last ')'.
    const QString text = QString::fromLatin1(file.readAll());
    // Adding 2 skips the ')' and the space after it, so the first field is the state letter.
    return text.mid(text.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
}

bool ProcessInfo::isAlive(qint64 pid)
{
    const QStringList fields = stat(pid);
    // An empty list means the process is gone; "Z" marks a zombie.
    return !fields.isEmpty() && fields.first() != QLatin1String("Z");
}

QHash<qint64, ProcessInfo::ThreadRun> ProcessInfo::threadRuns(qint64 pid)
{
    QHash<qint64, ThreadRun> runs;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // The first field of schedstat is the time on a CPU in nanoseconds.
        QFile schedstat(tasks.filePath(tid + QStringLiteral("/schedstat")));
        if (!schedstat.open(QIODevice::ReadOnly))
            continue;
        ThreadRun run;
        run.cpuNs = schedstat.readAll().split(' ').value(0).toLongLong();
        run.waits =
            statusField(tasks.filePath(tid + QStringLiteral("/status")), "voluntary_ctxt_switches");
        // Threads whose status cannot be read, for example because they ended between the two
        // reads, are left out.
        if (run.waits >= 0)
            runs.insert(tid.toLongLong(), run);
    }
    return runs;
}

bool ProcessInfo::spinsBetween(const QHash<qint64, ThreadRun> &before,
                               const QHash<qint64, ThreadRun> &after)
{
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        const auto later = after.constFind(it.key());
        // Threads that appear in only one of the samples are ignored.
        if (later != after.cend() && later->cpuNs > it->cpuNs && later->waits == it->waits)
            return true;
    }
    return false;
}

QList<qint64> ProcessInfo::descendants(qint64 ancestor)
{
    QHash<qint64, qint64> parents;
    const QList<qint64> pids = livePids();
    for (qint64 pid : pids)
        parents.insert(pid, stat(pid).value(1).toLongLong());
    QList<qint64> found;
    for (qint64 pid : pids) {
        // Walks up from the parent. The walk stops at pid 1, or at a parent missing from the map,
        // which reads as 0. The ancestor itself is never listed.
        for (qint64 up = parents.value(pid); up > 1; up = parents.value(up)) {
            if (up == ancestor) {
                found << pid;
                break;
            }
        }
    }
    return found;
}

QList<qint64> ProcessInfo::groupMembers(qint64 group)
{
    QList<qint64> members;
    for (qint64 pid : livePids()) {
        // Field 2 after the command name is the process group id.
        if (stat(pid).value(2).toLongLong() == group)
            members << pid;
    }
    return members;
}

int ProcessInfo::openFiles(qint64 pid)
{
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    if (!fds.exists())
        return -1;
    // QDir::System makes the listing include descriptors whose links lead nowhere, such as sockets
    // and pipes.
    return int(fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

qint64 ProcessInfo::statusKiB(qint64 pid, const char *key)
{
    return statusField(QStringLiteral("/proc/%1/status").arg(pid), key);
}

void ProcessInfo::resetPeak(qint64 pid)
{
    QFile clear(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    // Writing 5 to clear_refs resets the peak resident set size; if the file cannot be opened,
    // nothing happens.
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

qint64 ProcessInfo::statusField(const QString &path, const char *key)
{
    QFile status(path);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The colon stops a key from matching a longer key that begins with it. For example, "VmRSS:
    // 1234 kB" gives 1234.
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

QList<qint64> ProcessInfo::livePids()
{
    QList<qint64> pids;
    // Only names that begin with a digit are taken, which are the process directories.
    const QStringList names = QDir(QStringLiteral("/proc")).entryList({"[0-9]*"}, QDir::Dirs);
    for (const QString &name : names) {
        if (isAlive(name.toLongLong()))
            pids << name.toLongLong();
    }
    return pids;
}
