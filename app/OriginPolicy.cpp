#include "app/OriginPolicy.h"

#include <QHostAddress>
#include <QUrl>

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
    const QUrl url(origin, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString host = url.host();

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
