#include "printing/RenderWatchdog.h"

#include <QDeadlineTimer>
#include <QThread>

RenderWatchdog::RenderWatchdog(int *abort)
    : m_abort(abort), m_thread(QThread::create([this] {
          watch();
      }))
{
    m_thread->start();
}

RenderWatchdog::~RenderWatchdog()
{
    {
        QMutexLocker lock(&m_mutex);
        m_stop = true;
        m_stopped.wakeAll();
    }
    m_thread->wait();
}

void RenderWatchdog::watch()
{
    const QDeadlineTimer deadline(pageTimeLimitMs);
    QMutexLocker lock(&m_mutex);
    while (!m_stop) {
        if (!m_stopped.wait(&m_mutex, deadline)) {
            // MuPDF reads the field without a lock, by design; it is only ever set, never reset.
            if (!m_stop)
                *m_abort = 1;
            return;
        }
    }
}
