#include "platform/TcpConnectionCutter.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <vector>

namespace {

constexpr int kTimeoutMs = 5000;
const QHostAddress kPeer(QStringLiteral("127.0.0.1"));

} // namespace

// Connections of this process to one server are cut, those to any other address or port stay.
class TestTcpConnectionCutter : public QObject
{
    Q_OBJECT

private slots:
    void cutsOnlyConnectionsToThePeer();
};

void TestTcpConnectionCutter::cutsOnlyConnectionsToThePeer()
{
#ifndef Q_OS_LINUX
    QSKIP("only Linux lists a process's sockets");
#endif
    QTcpServer server;
    QTcpServer other;
    QVERIFY(server.listen(QHostAddress::Any));
    QVERIFY(other.listen(QHostAddress::Any));

    struct Connection
    {
        QHostAddress address;
        quint16 port;
        bool cut;
    };
    const std::vector<Connection> connections = {
        {kPeer, server.serverPort(), true},
        // The same peer through an IPv6 socket.
        {QHostAddress(QStringLiteral("::ffff:127.0.0.1")), server.serverPort(), true},
        {kPeer, other.serverPort(), false},
        {QHostAddress(QStringLiteral("127.0.0.2")), server.serverPort(), false},
    };
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (const Connection &connection : connections) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        sockets.back()->connectToHost(connection.address, connection.port);
        QVERIFY(sockets.back()->waitForConnected(kTimeoutMs));
    }
    // Proves the second connection really runs over IPv6, so cut must match the mapped form of the
    // peer.
    QCOMPARE(sockets[1]->peerAddress().protocol(), QAbstractSocket::IPv6Protocol);

    TcpConnectionCutter::cut({kPeer}, server.serverPort());
    for (std::size_t i = 0; i < connections.size(); ++i) {
        if (connections[i].cut)
            QTRY_COMPARE_WITH_TIMEOUT(sockets[i]->state(), QAbstractSocket::UnconnectedState,
                                      kTimeoutMs);
    }
    // Gives a cut that hit the wrong connection time to show before the untouched connections are
    // checked.
    QTest::qWait(200);
    for (std::size_t i = 0; i < connections.size(); ++i) {
        if (!connections[i].cut)
            QCOMPARE(sockets[i]->state(), QAbstractSocket::ConnectedState);
    }
}

QTEST_MAIN(TestTcpConnectionCutter)
#include "tst_tcpconnectioncutter.moc"
