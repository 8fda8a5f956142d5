#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

// A small HTTP/1.1 server on 127.0.0.1 that runs in the test's event loop: fixed bodies per path,
// bodies sent slowly, and POST bodies collected per path.
class LoopbackHttpServer : public QObject
{
    Q_OBJECT

public:
    explicit LoopbackHttpServer(QObject *parent = nullptr);
    ~LoopbackHttpServer() override;

    bool listen();
    int port() const { return m_server.serverPort(); }
    QString url(const QString &path) const;

    void serve(const QString &path, const QByteArray &body, const QByteArray &contentType);
    // Sends the body in `chunks` parts spread over `durationMs`.
    void serveSlowly(const QString &path, const QByteArray &body, const QByteArray &contentType,
                     int chunks, int durationMs);
    // Bodies POSTed to the path so far, in arrival order.
    QList<QByteArray> posted(const QString &path) const { return m_posted.value(path); }
    // GET requests answered for the path so far.
    int hits(const QString &path) const { return m_hits.value(path); }

private:
    struct Resource
    {
        QByteArray body;
        QByteArray contentType;
        int chunks = 1;
        int durationMs = 0;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const QByteArray &method, const QString &path,
                 const QByteArray &body);

    QTcpServer m_server;
    QHash<QString, Resource> m_resources;
    QHash<QString, QList<QByteArray>> m_posted;
    QHash<QString, int> m_hits;
};
