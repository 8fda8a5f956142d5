#pragma once

#include <QHostAddress>
#include <QList>

// Cuts this process's TCP connections to a peer: shuts them down both ways, so that whatever
// thread reads one sees its end at once.
class TcpConnectionCutter
{
public:
    // Shuts down every connection to one of the addresses at the port (an IPv4-mapped IPv6
    // address counts as the IPv4 one).
    static void cut(const QList<QHostAddress> &peers, quint16 port);
};
