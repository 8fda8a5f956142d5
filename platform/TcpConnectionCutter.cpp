#include "platform/TcpConnectionCutter.h"

#ifdef Q_OS_LINUX
#include <QByteArray>

#include <algorithm>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

quint16 portOf(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
}

bool isConnectionTo(int fd, const QList<QHostAddress> &peers, quint16 port)
{
    int type = 0;
    socklen_t typeLength = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM)
        return false;
    sockaddr_storage address = {};
    socklen_t length = sizeof(address);
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return false;
    if ((address.ss_family != AF_INET && address.ss_family != AF_INET6) || portOf(address) != port)
        return false;
    const QHostAddress peer(reinterpret_cast<const sockaddr *>(&address));
    return std::any_of(peers.cbegin(), peers.cend(), [&peer](const QHostAddress &candidate) {
        return candidate.isEqual(peer, QHostAddress::TolerantConversion);
    });
}

} // namespace

void TcpConnectionCutter::cut(const QList<QHostAddress> &peers, quint16 port)
{
    DIR *descriptors = ::opendir("/proc/self/fd");
    if (!descriptors)
        return;
    while (const dirent *entry = ::readdir(descriptors)) {
        bool isNumber = false;
        const int fd = QByteArray(entry->d_name).toInt(&isNumber);
        // By its number, right after the look: a duplicate, once closed, would drop the process's
        // POSIX locks on a file that took the number meanwhile.
        if (isNumber && fd != ::dirfd(descriptors) && isConnectionTo(fd, peers, port))
            ::shutdown(fd, SHUT_RDWR);
    }
    ::closedir(descriptors);
}

#else

// Only Linux lists a process's descriptors (/proc/self/fd), where its sockets can be found.
// Elsewhere nothing is cut, and a network thread stuck in a response head stays so until its
// server stops.
void TcpConnectionCutter::cut(const QList<QHostAddress> &, quint16) {}

#endif
