#include "platform/SharedMemoryUsers.h"

#include <QFile>
#include <QSharedMemory>

#if defined(Q_OS_UNIX)
#include <sys/ipc.h>
#include <sys/shm.h>
#endif

int SharedMemoryUsers::count(const QSharedMemory &memory)
{
#if defined(Q_OS_UNIX)
    // Qt derives the System V key from its key file with this project id.
    const key_t key = ftok(QFile::encodeName(memory.nativeKey()).constData(), 'Q');
    if (key == -1)
        return -1;
    const int id = shmget(key, 0, 0400);
    if (id == -1)
        return -1;
    struct shmid_ds info = {};
    if (shmctl(id, IPC_STAT, &info) == -1)
        return -1;
    return int(info.shm_nattch);
#else
    Q_UNUSED(memory);
    return -1;
#endif
}
