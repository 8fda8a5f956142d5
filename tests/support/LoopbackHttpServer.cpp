/*
 * Answers HTTP/1.1 requests on loopback from a table of resources. onNewConnection adopts each
 * socket, and onReadyRead buffers bytes on the socket itself until the head and the announced body
 * are in. respond then records POST bodies, serves a GET from m_resources either at once or
 * trickled by timers, and answers anything else with 404 or 400. Every response closes its
 * connection.
 */
#include "LoopbackHttpServer.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace {

// A head still without its blank line after 64 KiB aborts the connection instead of buffering on.
constexpr int maxHeaderBytes = 64 * 1024;

QByteArray statusLine(int code)
{
    switch (code) {
    case 200:
        return "HTTP/1.1 200 OK\r\n";
    case 404:
        return "HTTP/1.1 404 Not Found\r\n";
    default:
        return "HTTP/1.1 400 Bad Request\r\n";
    }
}

QByteArray header(int code, const QByteArray &contentType, qint64 length)
{
    return statusLine(code) + "Content-Type: " + contentType +
           "\r\nContent-Length: " + QByteArray::number(length) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

} // namespace

LoopbackHttpServer::LoopbackHttpServer(QObject *parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &LoopbackHttpServer::onNewConnection);
}

LoopbackHttpServer::~LoopbackHttpServer() = default;

bool LoopbackHttpServer::listen()
{
    return m_server.listen(QHostAddress::LocalHost, 0);
}

QString LoopbackHttpServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path);
}

void LoopbackHttpServer::serve(const QString &path, const QByteArray &body,
                               const QByteArray &contentType)
{
    // One chunk and no duration: the whole body is written at once.
    m_resources.insert(path, Resource{body, contentType, 1, 0});
}

void LoopbackHttpServer::serveSlowly(const QString &path, const QByteArray &body,
                                     const QByteArray &contentType, int chunks, int durationMs)
{
    // chunks is kept at 1 or more, which also keeps the divisions in respond from dividing by
    // zero.
    m_resources.insert(path, Resource{body, contentType, std::max(1, chunks), durationMs});
}

void LoopbackHttpServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        // Parented to the server so open sockets go with it; a disconnected socket deletes itself
        // later.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            onReadyRead(socket);
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void LoopbackHttpServer::onReadyRead(QTcpSocket *socket)
{
    // The request is taken whole from what has arrived; keep reading until it is complete.
    QByteArray buffer = socket->property("request").toByteArray() + socket->readAll();
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        if (buffer.size() > maxHeaderBytes)
            socket->abort();
        else
            socket->setProperty("request", buffer);
        return;
    }
    // Header names are compared without case around the colon, and trimmed removes the \r that
    // splitting on \n leaves.
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    qint64 length = 0;
    for (const QByteArray &line : lines.mid(1)) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
            length = line.mid(colon + 1).trimmed().toLongLong();
    }
    const QByteArray body = buffer.mid(headerEnd + 4);
    // Without Content-Length the length is 0 and the request is complete with its head; otherwise
    // the partial buffer waits on the socket for the next readyRead.
    if (body.size() < length) {
        socket->setProperty("request", buffer);
        return;
    }
    // Cleared so a later read starts from nothing; bytes beyond the announced length are dropped.
    socket->setProperty("request", QVariant());
    // QUrl::path strips the query string, so /a?x=1 looks up /a.
    const QString path = QUrl(QString::fromLatin1(requestLine.value(1))).path();
    respond(socket, requestLine.value(0), path, body.left(length));
}

void LoopbackHttpServer::respond(QTcpSocket *socket, const QByteArray &method, const QString &path,
                                 const QByteArray &body)
{
    // Any POST gets 200 "ok" whatever its path, and its body is kept per path.
    if (method == "POST") {
        m_posted[path].append(body);
        socket->write(header(200, "text/plain", 2) + "ok");
        socket->disconnectFromHost();
        return;
    }
    const auto found = m_resources.constFind(path);
    // Unknown GET paths get 404 and methods other than GET or POST get 400; neither counts as a
    // hit.
    if (method != "GET" || found == m_resources.constEnd()) {
        const QByteArray text = "not found";
        socket->write(header(method == "GET" ? 404 : 400, "text/plain", text.size()) + text);
        socket->disconnectFromHost();
        return;
    }
    ++m_hits[path];
    // Copied, so serving the path anew does not change a trickle already under way.
    const Resource resource = *found;
    // The full length is announced up front, so a client that hangs up mid-trickle has seen a
    // short body.
    socket->write(header(200, resource.contentType, resource.body.size()));
    if (resource.chunks <= 1) {
        socket->write(resource.body);
        socket->disconnectFromHost();
        return;
    }
    // Trickle the body; the client may hang up at any moment.
    const qint64 chunkSize = (resource.body.size() + resource.chunks - 1) / resource.chunks;
    // The size rounds up so the parts cover the body: 10 bytes in 3 chunks make parts of 4, 4 and
    // 2, and 1000 ms over 3 chunks sends them at 333, 666 and 999 ms.
    const int interval = resource.durationMs / resource.chunks;
    // The socket deletes itself on disconnect, so each timer checks through a QPointer that it
    // still exists and is connected before writing.
    QPointer<QTcpSocket> guarded(socket);
    for (int i = 0; i < resource.chunks; ++i) {
        const QByteArray part = resource.body.mid(i * chunkSize, chunkSize);
        const bool last = i == resource.chunks - 1;
        // The server is the timers' context, so they die with it; only the last part closes the
        // connection.
        QTimer::singleShot(interval * (i + 1), this, [guarded, part, last] {
            if (!guarded || guarded->state() != QAbstractSocket::ConnectedState)
                return;
            guarded->write(part);
            if (last)
                guarded->disconnectFromHost();
        });
    }
}
