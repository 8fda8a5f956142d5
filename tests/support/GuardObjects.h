#pragma once

#include <QString>
#include <QStringList>

#include <sys/ipc.h>
#include <sys/shm.h>

// The System V objects of a service's single-instance guard. Qt keeps a key file for each in the
// service's temporary directory, qipc_sharedmemory_* for the segment and qipc_systemsem_* for the
// semaphore that locks it, and keys the object with ftok(key file, 'Q'). A killed service cannot
// remove them, and the kernel keeps them until somebody does.
//
// Such a key holds only 16 bits of the file's inode, so it can match the key of a live process
// elsewhere: an object goes only when no live process can be using it.
class GuardObjects
{
public:
    static key_t key(const QString &keyFile);
    // The segment that the key file names; false when there is none.
    static bool segmentInfo(const QString &keyFile, struct shmid_ds *info);
    // Key files of the guard's segment in `dir`.
    static QStringList segmentFiles(const QString &dir);
    // Removes the guard objects named by the key files in `dir`, and those key files, unless a live
    // process other than this one may use them.
    static void removeStale(const QString &dir);

    // The guard's segment and semaphore by id, -1 where `dir` names none: unlike a key, an id is
    // not handed out again soon.
    struct Ids
    {
        int segment = -1;
        int semaphore = -1;
    };
    static Ids ids(const QString &dir);
    // What the process `pid` left of them: the segment it made, the semaphore it used last. An
    // object of another process whose key happens to match is not the process's own.
    static QStringList leftBy(qint64 pid, const Ids &ids);

private:
    static bool removeSegment(const QString &keyFile);
    static bool waitForNoAttachment(const QString &keyFile);
    static void removeSemaphore(const QString &keyFile);
};
