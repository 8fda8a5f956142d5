#pragma once

#include <QMutex>
#include <QWaitCondition>

#include <memory>

class QThread;

// Asks MuPDF to give up a page's run once it has taken longer than the page time limit. The run
// holds the thread that started it, so the watching is done by a thread of its own, which sets
// the abort field of the run's cookie; MuPDF looks at that field as it goes.
class RenderWatchdog
{
public:
    // The longest that rendering one page may take: well above the heaviest real pages measured,
    // a dense map on A0 (55 s alone, 81 s beside a full CPU load) and a full-page photograph (5 s).
    static constexpr int pageTimeLimitMs = 120 * 1000;

    // Starts watching the run whose cookie holds `abort`.
    explicit RenderWatchdog(int *abort);
    // Stops watching; once it returns, the abort field is no longer touched.
    ~RenderWatchdog();
    RenderWatchdog(const RenderWatchdog &) = delete;
    RenderWatchdog &operator=(const RenderWatchdog &) = delete;

private:
    void watch();

    int *const m_abort;
    QMutex m_mutex;
    QWaitCondition m_stopped;
    bool m_stop = false;
    std::unique_ptr<QThread> m_thread;
};
