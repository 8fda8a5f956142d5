/*
 * Serves canned HTTP/1.1 responses on loopback, over TLS when asked. Each accepted socket gets a
 * Connection record in m_connections. onReadyRead gathers bytes until the head, and for a POST the
 * body, has arrived, then picks the route or a 404. respond writes the head and then either the
 * whole body, half of it for a held route, or hands off to streamMore. streamMore refills the
 * socket from nextPart on each bytesWritten, and finish marks the response complete and closes.
 * The disconnected handler frees the record and counts responses the client cut off.
 */
#include "HttpServer.h"

#include <QFile>
#include <QProcess>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

// 1 MiB is both the size of each streamed part and the queue level below which streamMore adds
// another, so memory stays bounded even for endless responses.
constexpr qint64 kStreamChunk = 1024 * 1024;

QByteArray reason(int status)
{
    // Only these three statuses get their own phrase; any other code, say 500, is sent as "500
    // Status".
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    default:
        return "Status";
    }
}

// What the socket still has to send. A TLS socket encrypts at once and holds the result apart.
qint64 pendingBytes(QTcpSocket *socket)
{
    const auto *tls = qobject_cast<QSslSocket *>(socket);
    return socket->bytesToWrite() + (tls ? tls->encryptedBytesToWrite() : 0);
}

} // namespace

// answered is set once the request has been taken and complete once finish ran; together they
// decide whether a disconnect counts as dropped.
struct HttpServer::Connection
{
    QTcpSocket *socket = nullptr;
    QByteArray request;
    Route route;
    bool answered = false;
    bool complete = false; // everything sent
    bool held = false;
    bool streaming = false; // sent part by part as the socket takes it
    // Body bytes handed out by nextPart so far; for a chunked route it goes one past the total
    // once the closing empty chunk is out.
    qint64 streamed = 0;
};

HttpServer::HttpServer(Mode mode) : m_mode(mode) {}

HttpServer::~HttpServer()
{
    for (Connection *connection : std::as_const(m_connections)) {
        // Handlers are cut first: abort would otherwise fire disconnected, whose handler removes
        // the record from m_connections and deletes it while this loop walks the list.
        connection->socket->disconnect(this);
        connection->socket->abort();
        delete connection->socket;
        delete connection;
    }
}

bool HttpServer::start()
{
    if (m_mode == Mode::Tls) {
        // The key and certificate exist on disk only until they are read into memory below; the
        // directory goes when start returns.
        QTemporaryDir dir;
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                       QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                       QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                       QStringLiteral("-keyout"), dir.filePath(QStringLiteral("key.pem")),
                       QStringLiteral("-out"), dir.filePath(QStringLiteral("cert.pem")),
                       QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                       QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                       QStringLiteral("subjectAltName=IP:127.0.0.1")});
        // A missing openssl binary, or one that fails or takes longer than 30 s, makes start fail
        // rather than serve without a certificate.
        if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
            return false;
        QFile cert(dir.filePath(QStringLiteral("cert.pem")));
        QFile key(dir.filePath(QStringLiteral("key.pem")));
        if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
            return false;
        m_certificate = QSslCertificate(cert.readAll(), QSsl::Pem);
        m_key = QSslKey(key.readAll(), QSsl::Ec, QSsl::Pem);
        if (m_certificate.isNull() || m_key.isNull())
            return false;
    }
    // Port 0 lets the system pick a free port, which url() reads back through serverPort().
    return listen(QHostAddress::LocalHost, 0);
}

QUrl HttpServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                    .arg(m_mode == Mode::Tls ? QStringLiteral("https") : QStringLiteral("http"))
                    .arg(serverPort())
                    .arg(path));
}

void HttpServer::serve(const QString &path, const Route &route)
{
    // A second call for the same path replaces its route; connections already answering keep the
    // copy they took in onReadyRead.
    m_routes.insert(path, route);
}

void HttpServer::serve(const QString &path, const QByteArray &body)
{
    Route route;
    route.body = body;
    serve(path, route);
}

HttpServer::Route HttpServer::heldImage()
{
    Route route;
    route.body = QByteArray(4096, 'x');
    route.contentType = "image/png";
    route.hold = true;
    return route;
}

QByteArray HttpServer::certificatePem() const
{
    return m_certificate.toPem();
}

int HttpServer::requests(const QString &path) const
{
    return m_requests.value(path);
}

bool HttpServer::waitForRequests(const QString &path, int count, int timeoutMs)
{
    // qWaitFor keeps processing events, so the server's socket handlers run while the test waits.
    return QTest::qWaitFor(
        [this, &path, count] {
            return requests(path) >= count;
        },
        timeoutMs);
}

bool HttpServer::waitForDroppedByClient(int count, int timeoutMs)
{
    return QTest::qWaitFor(
        [this, count] {
            return m_dropped >= count;
        },
        timeoutMs);
}

void HttpServer::release()
{
    for (Connection *connection : std::as_const(m_connections)) {
        if (connection->held) {
            connection->held = false;
            const Route &route = connection->route;
            // For a 4096-byte body respond sent left(2048) and this sends mid(2048); for an odd
            // size such as 5, 2 bytes went first and 3 follow here.
            connection->socket->write(route.body.mid(route.body.size() / 2));
            // finish sets complete, so the coming disconnect is not counted as dropped.
            finish(connection);
        }
    }
}

void HttpServer::incomingConnection(qintptr descriptor)
{
    auto *connection = new Connection;
    if (m_mode == Mode::Tls) {
        auto *socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        // Certificate and key must be on the socket before startServerEncryption begins the
        // handshake.
        socket->setLocalCertificate(m_certificate);
        socket->setPrivateKey(m_key);
        socket->startServerEncryption();
        connection->socket = socket;
    } else {
        // Sockets are children of the server, so they go with it.
        connection->socket = new QTcpSocket(this);
        connection->socket->setSocketDescriptor(descriptor);
    }
    m_connections.append(connection);
    connect(connection->socket, &QTcpSocket::readyRead, this, [this, connection] {
        onReadyRead(connection);
    });
    connect(connection->socket, &QTcpSocket::bytesWritten, this, [this, connection] {
        // Each time the socket reports bytes written, streamMore tops up a streaming response; for
        // any other response it returns at once.
        streamMore(connection);
    });
    connect(connection->socket, &QTcpSocket::disconnected, this, [this, connection] {
        // Dropped means answered but never finished: a held response before release(), or a stream
        // the client closed early.
        if (connection->answered && !connection->complete)
            ++m_dropped;
        m_connections.removeOne(connection);
        // deleteLater because this runs inside the socket's own signal.
        connection->socket->deleteLater();
        delete connection;
    });
}

void HttpServer::onReadyRead(Connection *connection)
{
    connection->request += connection->socket->readAll();
    // Bytes after the request has been answered are ignored; until the blank line ends the head,
    // the request keeps growing.
    if (connection->answered || !connection->request.contains("\r\n\r\n"))
        return;
    const QList<QByteArray> requestLine =
        connection->request.left(connection->request.indexOf("\r\n")).split(' ');
    // The path is the raw request target, query string included, so a route must be registered
    // with the same text.
    const QString path = QString::fromLatin1(requestLine.value(1));
    if (requestLine.value(0) == "POST") {
        // Answer only once the whole body is here.
        const int bodyStart = int(connection->request.indexOf("\r\n\r\n")) + 4;
        qint64 length = 0;
        for (const QByteArray &line : connection->request.left(bodyStart).split('\n')) {
            // Header names are matched without case; "content-length:" is 15 characters, so
            // mid(15) is the value, and trimmed drops the space and the \r left by splitting on
            // \n. Without the header the length stays 0 and the POST is answered at once with an
            // empty body.
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        if (connection->request.size() - bodyStart < length)
            return;
        m_posted[path].append(connection->request.mid(bodyStart, length));
    }
    connection->answered = true;
    // Counted once per answered request, a POST only after its whole body is in.
    ++m_requests[path];
    if (m_routes.contains(path)) {
        connection->route = m_routes.value(path);
    } else {
        connection->route = Route();
        connection->route.status = 404;
        connection->route.contentType = "text/html";
        connection->route.body = "<html><body>not found</body></html>";
    }
    if (connection->route.delayMs > 0) {
        QTimer::singleShot(connection->route.delayMs, this, [this, connection] {
            // The client may have gone and its record been deleted before the delay ends, so only
            // a connection still in the list is answered.
            if (m_connections.contains(connection))
                respond(connection);
        });
    } else {
        respond(connection);
    }
}

void HttpServer::respond(Connection *connection)
{
    const Route &route = connection->route;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + ' ' + reason(route.status) +
                      "\r\nContent-Type: " + route.contentType + "\r\nConnection: close\r\n";
    for (const QByteArray &line : route.headers)
        head += line + "\r\n";
    // Chunked and streamed responses carry no Content-Length, so only the last chunk or the close
    // marks their end; announcedLength can announce a length that differs from the body actually
    // sent.
    if (route.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (route.streamBytes < 0) {
        const qint64 length =
            route.announcedLength >= 0 ? route.announcedLength : route.body.size();
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    }
    head += "\r\n";
    // endlessHead replaces the whole head built above, status line and extra headers included.
    if (!route.endlessHead.isEmpty())
        head = route.endlessHead;
    connection->socket->write(head);
    // Streamed, chunked and endless responses go through streamMore, which the bytesWritten
    // handler keeps calling.
    if (route.streamBytes >= 0 || route.chunked || !route.endlessHead.isEmpty()) {
        connection->streaming = true;
        streamMore(connection);
    } else if (route.hold) {
        connection->held = true;
        connection->socket->write(route.body.left(route.body.size() / 2));
    } else {
        connection->socket->write(route.body);
        finish(connection);
    }
}

void HttpServer::streamMore(Connection *connection)
{
    if (!connection->streaming || connection->complete)
        return;
    // Writes parts until about one chunk waits in the socket, TLS's encrypted backlog included,
    // then waits for bytesWritten to call again; an empty part means the body is done.
    while (pendingBytes(connection->socket) < kStreamChunk) {
        const QByteArray part = nextPart(connection);
        if (part.isEmpty()) {
            finish(connection);
            return;
        }
        connection->socket->write(part);
    }
}

QByteArray HttpServer::nextPart(Connection *connection)
{
    const Route &route = connection->route;
    // An endless head is followed by 1 MiB parts forever; nextPart never returns empty for it.
    if (!route.endlessHead.isEmpty())
        return QByteArray(kStreamChunk, 'x');
    // With streamBytes set to endless the total is never reached, so that stream also runs until
    // the client hangs up.
    const qint64 total = route.streamBytes >= 0 ? route.streamBytes : route.body.size();
    if (connection->streamed >= total) {
        // The last chunk of a chunked body is empty; it is sent once.
        if (!route.chunked || connection->streamed > total)
            return {};
        // For a chunked 5-byte body the first call sends "5\r\n", the 5 bytes and "\r\n" and sets
        // streamed to 5; the second sees streamed equal to the total, moves it to 6 and sends the
        // last chunk; the third sees 6 > 5 and returns empty, so streamMore finishes.
        ++connection->streamed;
        return "0\r\n\r\n";
    }
    // Parts are at most 1 MiB: a 2.5 MiB body goes out as 1, 1 and 0.5 MiB.
    const qint64 size = qMin(kStreamChunk, total - connection->streamed);
    const QByteArray data =
        route.streamBytes >= 0 ? QByteArray(size, 'x') : route.body.mid(connection->streamed, size);
    connection->streamed += size;
    if (!route.chunked)
        return data;
    // Chunk sizes are written in hex as chunked framing requires: 1 MiB becomes 100000.
    return QByteArray::number(size, 16) + "\r\n" + data + "\r\n";
}

void HttpServer::finish(Connection *connection)
{
    // Set before disconnectFromHost, which closes once pending bytes are written and may emit
    // disconnected at once, so this response is never counted as dropped.
    connection->complete = true;
    connection->socket->disconnectFromHost();
}
