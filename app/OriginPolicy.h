#pragma once

#include <QString>
#include <QStringList>

// Decides by the handshake's Origin which web pages may drive the printers.
class OriginPolicy
{
public:
    // Sites of the platform; each also admits its subdomains.
    static const QStringList &platformDomains();

    static bool isAllowed(const QString &origin);
};
