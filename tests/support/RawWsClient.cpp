/*
 * Speaks WebSocket over a plain TCP socket to a local server. open() sends a fixed upgrade request
 * and waits for a 101 status. sendFrameStart() writes only the header and the first bytes of a
 * frame. waitForCloseCode() keeps reading until closeCode() finds a close frame. m_received
 * gathers every byte read after the handshake, so open() must run first, and it keeps any frame
 * bytes that arrived along with the response.
 */
#include "RawWsClient.h"

#include <QHostAddress>
#include <QTest>
#include <QtEndian>

bool RawWsClient::open(int port, int timeoutMs)
{
    m_socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!m_socket.waitForConnected(timeoutMs))
        return false;
    m_socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n");
    // Reads until the blank line that ends the response headers; bytes past it may already belong
    // to the first frame.
    const bool answered = QTest::qWaitFor(
        [this] {
            m_received += m_socket.readAll();
            return m_received.contains("\r\n\r\n");
        },
        timeoutMs);
    if (!answered || !m_received.startsWith("HTTP/1.1 101"))
        return false;
    // Drops the headers and the four bytes of the blank line, so closeCode() parses from the first
    // frame byte.
    m_received.remove(0, m_received.indexOf("\r\n\r\n") + 4);
    return true;
}

void RawWsClient::sendFrameStart(quint64 length, const QByteArray &start)
{
    // Final text frame, masked, with the 64-bit length form; then the mask key.
    QByteArray head("\x81\xff", 2);
    // The length goes out big-endian after the 127 marker: 2^32, for example, is sent as 00 00 00
    // 01 00 00 00 00.
    const quint64 bigEndian = qToBigEndian(length);
    head.append(reinterpret_cast<const char *>(&bigEndian), sizeof bigEndian);
    head.append(4, '\0');
    m_socket.write(head + start);
}

int RawWsClient::waitForCloseCode(int timeoutMs)
{
    // Stays -1 when the wait times out, so a timeout is never reported as a code.
    int code = -1;
    const bool closed = QTest::qWaitFor(
        [this, &code] {
            m_received += m_socket.readAll();
            code = closeCode();
            return code >= 0;
        },
        timeoutMs);
    return closed ? code : -1;
}

int RawWsClient::closeCode() const
{
    // Server frames are not masked: opcode, length (7 bits, or 16 or 64 more), payload. A close
    // frame's payload begins with the code.
    qsizetype at = 0;
    // Walks whole frames from the buffer's start; each pass needs at least the two fixed header
    // bytes.
    while (m_received.size() >= at + 2) {
        const int opcode = m_received.at(at) & 0x0f;
        quint64 length = quint8(m_received.at(at + 1)) & 0x7f;
        qsizetype payload = at + 2;
        if (length == 126 && m_received.size() >= payload + 2) {
            length = qFromBigEndian<quint16>(m_received.constData() + payload);
            payload += 2;
        } else if (length == 127 && m_received.size() >= payload + 8) {
            length = qFromBigEndian<quint64>(m_received.constData() + payload);
            payload += 8;
        } else if (length >= 126) {
            return -1;
        }
        // A frame not fully received also ends the search, e.g. length 10 with only 6 payload
        // bytes so far.
        if (quint64(m_received.size() - payload) < length)
            return -1;
        // A close frame with fewer than two payload bytes carries no code and is stepped over like
        // any other frame.
        if (opcode == 0x8 && length >= 2)
            return qFromBigEndian<quint16>(m_received.constData() + payload);
        at = payload + qsizetype(length);
    }
    return -1;
}

bool RawWsClient::waitForDisconnected(int timeoutMs)
{
    // A socket that is already unconnected counts as disconnected at once, without waiting for a
    // signal that has passed.
    return m_socket.state() == QAbstractSocket::UnconnectedState ||
           m_socket.waitForDisconnected(timeoutMs);
}
