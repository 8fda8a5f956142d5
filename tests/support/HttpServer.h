#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <limits>

class QTcpSocket;

// An HTTP/1.1 server on 127.0.0.1 for download tests, plain or over TLS with a self-signed
// certificate of its own. Serves the given bytes per path and 404 for every other path; each
// response closes its connection.
class HttpServer : public QTcpServer
{
    Q_OBJECT
public:
    struct Route
    {
        QByteArray body;
        int status = 200;
        QByteArray contentType = "application/pdf";
        QList<QByteArray> headers;   // extra header lines, e.g. "Location: ..."
        int delayMs = 0;             // answer only after this time
        bool hold = false;           // send the headers and half the body, then wait for release()
        qint64 announcedLength = -1; // Content-Length to announce instead of the body's size
        qint64 streamBytes = -1;     // instead of the body: this many bytes, no length, then close
        bool chunked = false;        // the body (or the streamed bytes) in chunks, without a length
        QByteArray endlessHead;      // the response starts with these bytes and goes on without end
    };

    // For streamBytes: bytes without end.
    static constexpr qint64 endless = std::numeric_limits<qint64>::max();

    enum class Mode { Plain, Tls };

    explicit HttpServer(Mode mode = Mode::Plain);
    ~HttpServer() override;

    // Listens on a free port of 127.0.0.1; for TLS also makes the certificate (openssl CLI).
    bool start();
    QUrl url(const QString &path) const;
    void serve(const QString &path, const Route &route);
    void serve(const QString &path, const QByteArray &body);
    // An image whose body stops halfway until release(): a page that shows it goes on loading.
    static Route heldImage();
    // PEM of the server's certificate (TLS only).
    QByteArray certificatePem() const;

    int requests(const QString &path) const;
    // Bodies POSTed to the path so far, in arrival order; a POST is answered like a GET.
    QList<QByteArray> posted(const QString &path) const { return m_posted.value(path); }
    bool waitForRequests(const QString &path, int count, int timeoutMs);
    // Held or streamed responses whose client closed the connection before they were complete.
    int droppedByClient() const { return m_dropped; }
    bool waitForDroppedByClient(int count, int timeoutMs);
    // Completes every held response.
    void release();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Connection;
    void onReadyRead(Connection *connection);
    void respond(Connection *connection);
    void streamMore(Connection *connection);
    // The next part of a streamed response, framed as the route asks; empty at the end.
    QByteArray nextPart(Connection *connection);
    void finish(Connection *connection);

    Mode m_mode;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QHash<QString, Route> m_routes;
    QHash<QString, int> m_requests;
    QHash<QString, QList<QByteArray>> m_posted;
    QList<Connection *> m_connections;
    int m_dropped = 0;
};
