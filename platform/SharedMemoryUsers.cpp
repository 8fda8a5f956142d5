#include "platform/SharedMemoryUsers.h"

#include <QFile>
#include <QSharedMemory>

#if defined(Q_OS_UNIX)
#include <cerrno>
#include <csignal>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

bool segmentInfo(const QSharedMemory &memory, struct shmid_ds *info)
{
    // Qt derives the System V key from its key file with this project id.
    const key_t key = ftok(QFile::encodeName(memory.nativeKey()).constData(), 'Q');
    if (key == -1)
        return false;
    const int id = shmget(key, 0, 0400);
    return id != -1 && shmctl(id, IPC_STAT, info) != -1;
}

} // namespace

int SharedMemoryUsers::count(const QSharedMemory &memory)
{
    struct shmid_ds info = {};
    if (!segmentInfo(memory, &info))
        return -1;
    return int(info.shm_nattch);
}

bool SharedMemoryUsers::creatorRuns(const QSharedMemory &memory)
{
    struct shmid_ds info = {};
    if (!segmentInfo(memory, &info) || info.shm_cpid <= 0)
        return false;
    // Another user's process may not be signalled, yet it runs.
    return ::kill(info.shm_cpid, 0) == 0 || errno == EPERM;
}

#else

int SharedMemoryUsers::count(const QSharedMemory &memory)
{
    Q_UNUSED(memory);
    return -1;
}

bool SharedMemoryUsers::creatorRuns(const QSharedMemory &memory)
{
    Q_UNUSED(memory);
    return false;
}

#endif
