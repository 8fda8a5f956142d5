#include "GuardObjects.h"

#include "ProcessInfo.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <sys/sem.h>

namespace {

const char *const kSegmentFiles = "qipc_sharedmemory_*";
const char *const kSemaphoreFiles = "qipc_systemsem_*";
constexpr int kDetachGraceMs = 2000;
constexpr int kPollMs = 2;

// Gone for good, or this very process (which made a guard segment itself, or used a lock).
bool noOtherLiveProcess(qint64 pid)
{
    return pid == QCoreApplication::applicationPid() || !ProcessInfo::isAlive(pid);
}

QStringList keyFiles(const QString &dir, const char *pattern)
{
    QStringList files;
    const QDir folder(dir);
    for (const QString &name : folder.entryList({QLatin1String(pattern)}, QDir::Files))
        files << folder.filePath(name);
    return files;
}

} // namespace

key_t GuardObjects::key(const QString &keyFile)
{
    return ftok(QFile::encodeName(keyFile).constData(), 'Q');
}

bool GuardObjects::segmentInfo(const QString &keyFile, struct shmid_ds *info)
{
    const key_t segmentKey = key(keyFile);
    const int id = segmentKey == -1 ? -1 : shmget(segmentKey, 0, 0);
    return id != -1 && shmctl(id, IPC_STAT, info) == 0;
}

QStringList GuardObjects::segmentFiles(const QString &dir)
{
    return QDir(dir).entryList({QLatin1String(kSegmentFiles)}, QDir::Files);
}

void GuardObjects::removeStale(const QString &dir)
{
    bool segmentsGone = true;
    for (const QString &keyFile : keyFiles(dir, kSegmentFiles))
        segmentsGone = removeSegment(keyFile) && segmentsGone;
    // The semaphore locks the segment: a live instance that shares this directory still uses it,
    // whoever used it last.
    if (!segmentsGone)
        return;
    for (const QString &keyFile : keyFiles(dir, kSemaphoreFiles))
        removeSemaphore(keyFile);
}

// The segment's maker is gone, or is this process, and nobody is attached any more. False while
// the segment stays.
bool GuardObjects::removeSegment(const QString &keyFile)
{
    struct shmid_ds info = {};
    if (!segmentInfo(keyFile, &info))
        return true;
    if (!noOtherLiveProcess(info.shm_cpid) || !waitForNoAttachment(keyFile))
        return false;
    const int id = shmget(key(keyFile), 0, 0);
    if (id != -1 && shmctl(id, IPC_RMID, nullptr) != 0)
        return false;
    QFile::remove(keyFile);
    return true;
}

// A service killed a moment ago can still be counted on its segment for some milliseconds.
bool GuardObjects::waitForNoAttachment(const QString &keyFile)
{
    QDeadlineTimer grace(kDetachGraceMs);
    struct shmid_ds info = {};
    while (segmentInfo(keyFile, &info) && info.shm_nattch > 0) {
        if (grace.hasExpired())
            return false;
        QThread::msleep(kPollMs);
    }
    return true;
}

// The last process that used the semaphore is gone, or is this process, and nobody waits on it.
void GuardObjects::removeSemaphore(const QString &keyFile)
{
    const key_t semaphoreKey = key(keyFile);
    const int id = semaphoreKey == -1 ? -1 : semget(semaphoreKey, 0, 0);
    if (id == -1)
        return;
    const int lastUser = semctl(id, 0, GETPID);
    if (lastUser <= 0 || !noOtherLiveProcess(lastUser))
        return;
    if (semctl(id, 0, GETNCNT) != 0 || semctl(id, 0, GETZCNT) != 0)
        return;
    if (semctl(id, 0, IPC_RMID) == 0)
        QFile::remove(keyFile);
}

GuardObjects::Ids GuardObjects::ids(const QString &dir)
{
    const QStringList segments = keyFiles(dir, kSegmentFiles);
    const QStringList semaphores = keyFiles(dir, kSemaphoreFiles);
    const key_t segmentKey = segments.size() == 1 ? key(segments.first()) : key_t(-1);
    const key_t semaphoreKey = semaphores.size() == 1 ? key(semaphores.first()) : key_t(-1);
    return {segmentKey == -1 ? -1 : shmget(segmentKey, 0, 0),
            semaphoreKey == -1 ? -1 : semget(semaphoreKey, 0, 0)};
}

QStringList GuardObjects::leftBy(qint64 pid, const Ids &ids)
{
    QStringList left;
    struct shmid_ds info = {};
    if (ids.segment != -1 && shmctl(ids.segment, IPC_STAT, &info) == 0 && info.shm_cpid == pid)
        left << QStringLiteral("segment %1").arg(ids.segment);
    if (ids.semaphore != -1 && semctl(ids.semaphore, 0, GETPID) == pid)
        left << QStringLiteral("semaphore %1").arg(ids.semaphore);
    return left;
}
