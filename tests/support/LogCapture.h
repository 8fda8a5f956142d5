#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

// Collects this process's log lines (from any thread) while it lives, passing them on as well.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();

    QStringList lines() const;
    bool contains(const QString &text) const;
    // Number of lines that hold `text`.
    int count(const QString &text) const;
    // Waits (processing events) until at least `atLeast` lines hold `text`.
    bool waitForCount(const QString &text, int atLeast, int timeoutMs = 10000) const;
    // When the `nth` line (from 1) that holds `text` came, in ms since the capture began; -1
    // before it has come.
    qint64 timeOf(const QString &text, int nth) const;

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text);

    mutable QMutex m_mutex;
    QStringList m_lines;
    QList<qint64> m_times; // of each line
    QElapsedTimer m_clock;
    QtMessageHandler m_previous = nullptr;
};
