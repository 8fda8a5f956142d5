#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QWebSocket>

// A client that pings the service every 100 ms whenever the test's event loop runs, and keeps the
// longest it waited for a pong.
class PingProbe : public QObject
{
public:
    PingProbe();

    bool open(int port, int timeoutMs = 10000);
    // The longest wait for a pong since open(), the one still awaited included.
    qint64 longestWaitMs() const;

private:
    void ping();

    QWebSocket m_socket;
    QTimer m_timer;
    QElapsedTimer m_sent;
    bool m_waiting = false;
    qint64 m_longestMs = 0;
};
