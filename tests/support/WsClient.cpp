/*
 * Wraps a QWebSocket so that tests can wait synchronously. Signal handlers queue incoming text
 * frames in m_frames and set m_disconnected, and the wait methods spin the event loop through
 * QTest::qWaitFor until these change. next() takes frames in arrival order, and binary frames are
 * never queued.
 */
#include "WsClient.h"

#include <QJsonDocument>
#include <QTest>
#include <QUrl>

WsClient::WsClient(const QString &origin) : m_socket(origin)
{
    // The socket as context object ties each connection's lifetime to the socket.
    QObject::connect(&m_socket, &QWebSocket::textMessageReceived, &m_socket,
                     [this](const QString &frame) {
                         m_frames.append(frame);
                     });
    QObject::connect(&m_socket, &QWebSocket::disconnected, &m_socket, [this] {
        m_disconnected = true;
    });
}

bool WsClient::open(int port, int timeoutMs)
{
    // Cleared so that a disconnect from an earlier connection does not end this wait early.
    m_disconnected = false;
    m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    // Stops on either outcome, so a refused connection fails before the timeout; only a connected
    // socket counts as success.
    return QTest::qWaitFor(
               [this] {
                   return m_socket.state() == QAbstractSocket::ConnectedState || m_disconnected;
               },
               timeoutMs) &&
           m_socket.state() == QAbstractSocket::ConnectedState;
}

void WsClient::close()
{
    m_socket.close();
    waitForDisconnected(5000);
}

void WsClient::send(const QString &text)
{
    m_socket.sendTextMessage(text);
}

void WsClient::sendBinary(const QByteArray &bytes)
{
    m_socket.sendBinaryMessage(bytes);
}

QString WsClient::next(int timeoutMs)
{
    if (!QTest::qWaitFor(
            [this] {
                return !m_frames.isEmpty();
            },
            timeoutMs))
        return QString();
    // Takes the oldest frame, so frames that came earlier are returned first.
    return m_frames.takeFirst();
}

QJsonObject WsClient::nextJson(int timeoutMs)
{
    // A timeout or text that is not a JSON object gives an empty object.
    return QJsonDocument::fromJson(next(timeoutMs).toUtf8()).object();
}

bool WsClient::staysQuiet(int ms)
{
    QTest::qWait(ms);
    // Frames already queued before the call also make this false.
    return m_frames.isEmpty();
}

bool WsClient::waitForDisconnected(int timeoutMs)
{
    return QTest::qWaitFor(
        [this] {
            return m_disconnected;
        },
        timeoutMs);
}

bool WsClient::isConnected() const
{
    return m_socket.state() == QAbstractSocket::ConnectedState;
}
