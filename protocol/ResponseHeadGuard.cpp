#include "protocol/ResponseHeadGuard.h"

#include "platform/TcpConnectionCutter.h"

#include <QHostInfo>
#include <QNetworkReply>
#include <QUrl>

ResponseHeadGuard::ResponseHeadGuard(QNetworkReply *reply) : QObject(reply), m_reply(reply)
{
    // The request of every redirect too.
    connect(reply, &QNetworkReply::requestSent, this, &ResponseHeadGuard::onRequestSent);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        m_awaitingHead = false;
    });
    connect(reply, &QNetworkReply::finished, this, &ResponseHeadGuard::onFinished);
}

void ResponseHeadGuard::onRequestSent()
{
    const QUrl url = m_reply->url();
    m_awaitingHead = url.scheme() == QLatin1String("http");
    m_peers.clear();
    if (!m_awaitingHead)
        return;
    m_port = quint16(url.port(80));
    // Looked up now, so that the connection is cut the moment the download is given up, also
    // while the application stops. Qt's host cache answers: this request's own lookup filled it.
    m_lookupId = QHostInfo::lookupHost(url.host(), this, [this](const QHostInfo &host) {
        if (host.lookupId() == m_lookupId)
            m_peers = host.addresses();
    });
}

void ResponseHeadGuard::onFinished()
{
    // Given up: by the stall timeout, or aborted.
    if (m_awaitingHead && m_reply->error() == QNetworkReply::OperationCanceledError)
        TcpConnectionCutter::cut(m_peers, m_port);
    m_awaitingHead = false;
}
