#pragma once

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

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text);

    mutable QMutex m_mutex;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};
