#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

class QNetworkReply;
class QUrl;

// Frees the network thread of a plain http download given up while its response head is still
// coming in.
//
// Qt 6.4 parses a response head on its network thread one system call per byte, into a buffer of
// its own without bound, and gets back to its events only once the socket runs dry. A server that
// streams a status line or header line without end keeps that thread busy and its memory growing
// (some 3 MiB a second), and the abort of the download, queued to that thread, never reaches it.
// Shut down, the connection ends that read: the thread takes the abort and frees what it held.
//
// Which of the process's connections is the download's cannot be told, so every connection to
// its server's address and port goes, once no other download of the process runs from there:
// the download's own, idle ones, and any other user's of that server (a page being converted).
// A TLS socket reads in blocks and gets back to its events by itself.
class ResponseHeadGuard : public QObject
{
public:
    // Watches the reply, whose child it becomes.
    explicit ResponseHeadGuard(QNetworkReply *reply);
    ~ResponseHeadGuard() override;

private:
    struct Server
    {
        QString host;
        quint16 port = 0;
        QList<QHostAddress> addresses; // once looked up
        bool isSameAs(const Server &other) const;
    };

    // The server the reply's current request goes to.
    void aimAt(const QUrl &url);
    void onRequestSent();
    void onFinished();
    void stopRunning();
    static void markForCut(const Server &server);
    // Cuts the connections to the servers marked that no running download uses any more.
    static void cutWhatNothingUses();

    QNetworkReply *m_reply;
    Server m_server;
    int m_lookupId = -1;
    bool m_running = true;
    bool m_awaitingHead = false; // a plain http request is sent and its head not complete yet

    // The GUI thread's alone: every running reply lives there.
    static QList<ResponseHeadGuard *> s_running;
    static QList<Server> s_toCut;
};
