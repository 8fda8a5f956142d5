/*
 * Measures how quickly a websocket service answers. Once open has connected, it starts a timer
 * that sends "ping" every 100 ms, and the reply handler keeps the longest round trip seen.
 */
#include "PingProbe.h"

#include <QTest>
#include <QUrl>

PingProbe::PingProbe()
{
    m_timer.setInterval(100);
    connect(&m_timer, &QTimer::timeout, this, &PingProbe::ping);
    connect(&m_socket, &QWebSocket::textMessageReceived, this, [this](const QString &frame) {
        // Pongs that arrive with no ping outstanding are ignored.
        if (frame != QLatin1String("pong") || !m_waiting)
            return;
        m_waiting = false;
        m_longestMs = qMax(m_longestMs, m_sent.elapsed());
    });
}

bool PingProbe::open(int port, int timeoutMs)
{
    m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    // Runs the event loop until the socket connects or timeoutMs pass.
    if (!QTest::qWaitFor(
            [this] {
                return m_socket.state() == QAbstractSocket::ConnectedState;
            },
            timeoutMs))
        return false;
    m_timer.start();
    return true;
}

qint64 PingProbe::longestWaitMs() const
{
    return qMax(m_longestMs, m_waiting ? m_sent.elapsed() : qint64(0));
}

void PingProbe::ping()
{
    // At most one ping is outstanding at a time, so a stalled service shows up as one growing
    // wait.
    if (m_waiting)
        return;
    m_waiting = true;
    m_sent.start();
    m_socket.sendTextMessage(QStringLiteral("ping"));
}
