#include "app/OriginPolicy.h"

#include <QHostAddress>
#include <QUrl>

namespace {

// The origin's host, without the root dot that a page opened by its fully qualified name sends;
// empty when the origin names no host.
QString hostOf(const QString &origin)
{
    const QUrl url(origin, QUrl::StrictMode);
    QString host = url.isValid() ? url.host() : QString();
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    return host;
}

} // namespace

const QStringList &OriginPolicy::platformDomains()
{
    static const QStringList domains = {
        QStringLiteral("tess.test"), QStringLiteral("scan.test"),
        QStringLiteral("pt.test"),   QStringLiteral("office.example"),
        QStringLiteral("qp.test"),   QStringLiteral("printer.example"),
    };
    return domains;
}

bool OriginPolicy::isAllowed(const QString &origin)
{
    // Clients that are no browser send no origin.
    if (origin.isEmpty())
        return true;

    // Compare the host itself: a substring test would admit look-alike sites.
    const QString host = hostOf(origin);
    if (host.isEmpty())
        return false;

    if (host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1"))
        return true;

    const QHostAddress address(host);
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return address.isInSubnet(QHostAddress(QStringLiteral("192.168.0.0")), 16);

    for (const QString &domain : platformDomains()) {
        if (host == domain || host.endsWith(QLatin1Char('.') + domain))
            return true;
    }
    return false;
}
