/*
 * Captures every Qt log message with its arrival time while a LogCapture exists. The constructor
 * publishes the instance in a file-level pointer and installs the handler. The handler appends
 * under the mutex and forwards each message to the previous handler or to stderr, and the
 * destructor restores the previous handler. Queries lock the same mutex.
 */
#include "LogCapture.h"

#include <QTest>

#include <algorithm>
#include <cstdio>

namespace {

LogCapture *s_capture = nullptr;

} // namespace

LogCapture::LogCapture()
{
    m_clock.start();
    // Set before the handler is installed, so the first message routed to it already finds the
    // capture.
    s_capture = this;
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    s_capture = nullptr;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (LogCapture *capture = s_capture) {
        {
            // The lock covers only the appends, so forwarding below runs unlocked; m_lines and
            // m_times grow together and share indices.
            QMutexLocker lock(&capture->m_mutex);
            capture->m_lines.append(text);
            capture->m_times.append(capture->m_clock.elapsed());
        }
        if (capture->m_previous)
            capture->m_previous(type, context, text);
        else
            fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
    }
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&m_mutex);
    return m_lines;
}

bool LogCapture::contains(const QString &text) const
{
    QMutexLocker lock(&m_mutex);
    for (const QString &line : m_lines) {
        if (line.contains(text))
            return true;
    }
    return false;
}

int LogCapture::count(const QString &text) const
{
    QMutexLocker lock(&m_mutex);
    return int(std::count_if(m_lines.cbegin(), m_lines.cend(), [&text](const QString &line) {
        return line.contains(text);
    }));
}

bool LogCapture::waitForCount(const QString &text, int atLeast, int timeoutMs) const
{
    return QTest::qWaitFor(
        [this, &text, atLeast] {
            return count(text) >= atLeast;
        },
        timeoutMs);
}

qint64 LogCapture::timeOf(const QString &text, int nth) const
{
    QMutexLocker lock(&m_mutex);
    int seen = 0;
    for (qsizetype i = 0; i < m_lines.size(); ++i) {
        // nth counts from 1; an nth of 0 or below never matches and gives -1.
        if (m_lines.at(i).contains(text) && ++seen == nth)
            return m_times.at(i);
    }
    return -1;
}
