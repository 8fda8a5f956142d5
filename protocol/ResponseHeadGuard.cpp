/*
 * Records the server of each running download and, for a plain http download given up while its
 * response head is still arriving, marks that server so its TCP connections are cut once no
 * running download goes there. Cutting needs addresses, so each guard looks up its host as soon as
 * a request is aimed there. Two static lists join the guards: s_running holds unfinished ones and
 * s_toCut holds marked servers. Each guard leaving s_running lets cutWhatNothingUses act.
 */
#include "protocol/ResponseHeadGuard.h"

#include "platform/TcpConnectionCutter.h"

#include <QHostInfo>
#include <QNetworkReply>
#include <QUrl>

#include <algorithm>

QList<ResponseHeadGuard *> ResponseHeadGuard::s_running;
QList<ResponseHeadGuard::Server> ResponseHeadGuard::s_toCut;

namespace {

bool isPlainHttp(const QUrl &url)
{
    return url.scheme() == QLatin1String("http");
}

bool sharesAddress(const QList<QHostAddress> &some, const QList<QHostAddress> &others)
{
    return std::any_of(some.cbegin(), some.cend(), [&others](const QHostAddress &address) {
        return std::any_of(others.cbegin(), others.cend(), [&address](const QHostAddress &other) {
            return address.isEqual(other, QHostAddress::TolerantConversion);
        });
    });
}

} // namespace

bool ResponseHeadGuard::Server::isSameAs(const Server &other) const
{
    // Two servers match on the same port with either the same name, ignoring case, or an address
    // in common. "Example.org" and "example.org" match at once, but a name and its literal IP
    // match only after the lookup has given addresses.
    return port == other.port && (host.compare(other.host, Qt::CaseInsensitive) == 0 ||
                                  sharesAddress(addresses, other.addresses));
}

ResponseHeadGuard::ResponseHeadGuard(QNetworkReply *reply) : QObject(reply), m_reply(reply)
{
    aimAt(reply->url());
    s_running.append(this);
    // The request of every redirect too.
    connect(reply, &QNetworkReply::requestSent, this, &ResponseHeadGuard::onRequestSent);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        m_awaitingHead = false;
    });
    connect(reply, &QNetworkReply::finished, this, &ResponseHeadGuard::onFinished);
}

ResponseHeadGuard::~ResponseHeadGuard()
{
    stopRunning();
}

void ResponseHeadGuard::aimAt(const QUrl &url)
{
    // A URL without a port takes 80 for http and 443 for any other scheme.
    const Server server{url.host(), quint16(url.port(isPlainHttp(url) ? 80 : 443)), {}};
    // A redirect to the same host and port keeps the addresses already found, or the lookup still
    // under way.
    if (server.host == m_server.host && server.port == m_server.port)
        return;
    m_server = server;
    QHostInfo::abortHostLookup(m_lookupId);
    const QHostAddress literal(server.host);
    if (!literal.isNull()) {
        m_server.addresses = {literal};
        return;
    }
    // Known before the download can be given up, so that its connection is cut at once then, also
    // while the application stops. Qt's host cache answers a name it has looked up before.
    m_lookupId = QHostInfo::lookupHost(server.host, this, [this](const QHostInfo &host) {
        // An aborted earlier lookup may still answer, so only the latest lookup's addresses are
        // kept.
        if (host.lookupId() == m_lookupId)
            m_server.addresses = host.addresses();
    });
}

void ResponseHeadGuard::onRequestSent()
{
    aimAt(m_reply->url());
    // Only an http request waits on a head, so a redirect to https clears the flag and is never
    // marked.
    m_awaitingHead = isPlainHttp(m_reply->url());
}

void ResponseHeadGuard::onFinished()
{
    // Given up, by the stall timeout or aborted, while its head was coming in.
    if (m_awaitingHead && m_reply->error() == QNetworkReply::OperationCanceledError)
        markForCut(m_server);
    m_awaitingHead = false;
    QHostInfo::abortHostLookup(m_lookupId);
    stopRunning();
}

void ResponseHeadGuard::markForCut(const Server &server)
{
    // Not looked up yet: there is nothing to find its connections by.
    if (server.addresses.isEmpty())
        return;
    if (std::none_of(s_toCut.cbegin(), s_toCut.cend(), [&server](const Server &marked) {
            return marked.isSameAs(server);
        }))
        s_toCut.append(server);
}

void ResponseHeadGuard::stopRunning()
{
    if (!m_running)
        return;
    m_running = false;
    s_running.removeOne(this);
    // A guard that leaves may free a marked server that it alone still used.
    cutWhatNothingUses();
}

void ResponseHeadGuard::cutWhatNothingUses()
{
    const auto isUsed = [](const Server &server) {
        return std::any_of(s_running.cbegin(), s_running.cend(),
                           [&server](const ResponseHeadGuard *guard) {
                               return guard->m_server.isSameAs(server);
                           });
    };
    for (auto it = s_toCut.begin(); it != s_toCut.end();) {
        if (isUsed(*it)) {
            ++it;
            continue;
        }
        TcpConnectionCutter::cut(it->addresses, it->port);
        // A cut server leaves the list, so each mark leads to one cut.
        it = s_toCut.erase(it);
    }
}
