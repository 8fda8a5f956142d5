#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QWebSocket>

// A WebSocket client that waits for frames synchronously, for tests.
class WsClient
{
public:
    explicit WsClient(const QString &origin = QString());

    bool open(int port, int timeoutMs = 10000);
    void close();
    void send(const QString &text);
    void sendBinary(const QByteArray &bytes);

    // The next text frame not yet taken, or a null string after the timeout.
    QString next(int timeoutMs = 10000);
    QJsonObject nextJson(int timeoutMs = 10000);
    // No further frame arrives within the given time.
    bool staysQuiet(int ms);
    bool waitForDisconnected(int timeoutMs = 10000);
    bool isConnected() const;

    QWebSocket &socket() { return m_socket; }

private:
    QWebSocket m_socket;
    QStringList m_frames;
    bool m_disconnected = false;
};
