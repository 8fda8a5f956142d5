#pragma once

#include <QByteArray>
#include <QTcpSocket>

// A WebSocket client that writes its frames by hand, for what a client library never sends: the
// head of a message far too big to hold, for instance.
class RawWsClient
{
public:
    // Connects to 127.0.0.1 and completes the opening handshake.
    bool open(int port, int timeoutMs = 10000);
    // Starts a text frame that announces `length` bytes of payload and sends `start` as its first
    // bytes (masked with a zero key, so they go as they are).
    void sendFrameStart(quint64 length, const QByteArray &start);
    // The close code of the close frame the server sends next, or -1 if none comes.
    int waitForCloseCode(int timeoutMs = 10000);
    bool waitForDisconnected(int timeoutMs = 10000);

private:
    // The code of the first close frame received so far, or -1.
    int closeCode() const;

    QTcpSocket m_socket;
    QByteArray m_received;
};
