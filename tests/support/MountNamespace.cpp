#include "MountNamespace.h"

#include <QCoreApplication>
#include <QThread>

#include <sched.h>
#include <sys/mount.h>

bool MountNamespace::enter()
{
    // Only the calling thread moves, and the processes it starts go with it.
    if (QThread::currentThread() != QCoreApplication::instance()->thread())
        return false;
    static const bool entered = ::unshare(CLONE_NEWNS) == 0 &&
                                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return entered;
}
