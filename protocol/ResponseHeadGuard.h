#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>

class QNetworkReply;

// Frees the network thread of a plain http download given up while its response head is still
// coming in.
//
// Qt 6.4 parses a response head on its network thread one system call per byte, into a buffer of
// its own without bound, and gets back to its events only once the socket runs dry. A server that
// streams a status line or header line without end keeps that thread busy and its memory growing
// (some 3 MiB a second), and the abort of the download, queued to that thread, never reaches it.
// Shut down, the connection ends that read: the thread takes the abort and frees what it held.
// Other connections of this process to the same address and port are cut with it: they are that
// misbehaving server's. A TLS socket reads in blocks and gets back to its events by itself.
class ResponseHeadGuard : public QObject
{
public:
    // Watches the reply, whose child it becomes.
    explicit ResponseHeadGuard(QNetworkReply *reply);

private:
    void onRequestSent();
    void onFinished();

    QNetworkReply *m_reply;
    bool m_awaitingHead = false; // a plain http request is sent and its head not complete yet
    QList<QHostAddress> m_peers;
    quint16 m_port = 0;
    int m_lookupId = -1;
};
