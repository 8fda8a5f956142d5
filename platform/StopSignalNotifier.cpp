#include "platform/StopSignalNotifier.h"

#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <QDebug>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A service manager stops with SIGTERM, Ctrl+C sends SIGINT, and closing the terminal that runs
// the service sends SIGHUP.
constexpr int stopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the self-pipe: all that the handler touches.
std::atomic_int s_writeEnd{-1};
static_assert(std::atomic_int::is_always_lock_free, "the signal handler reads it");

void onStopSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    // A full pipe already holds a stop request, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(s_writeEnd.load(), &byte, 1);
    errno = savedErrno;
}

bool setFlags(int fd)
{
    return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 &&
           ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}

// Non-blocking both ways: the handler never waits, and reading stops when the pipe is empty.
bool openPipe(int fds[2])
{
    if (::pipe(fds) != 0)
        return false;
    if (setFlags(fds[0]) && setFlags(fds[1]))
        return true;
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
}

void setHandlers(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : stopSignals)
        ::sigaction(signal, &action, nullptr);
}

} // namespace

StopSignalNotifier::StopSignalNotifier(QObject *parent) : QObject(parent)
{
    Q_ASSERT(s_writeEnd == -1);
    int fds[2];
    if (!openPipe(fds)) {
        // The signals keep their default action and end the process as before.
        qDebug() << "StopSignalNotifier: stop signals not watched:" << std::strerror(errno);
        return;
    }
    m_readEnd = fds[0];
    s_writeEnd = fds[1];
    m_notifier = std::make_unique<QSocketNotifier>(m_readEnd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &StopSignalNotifier::onReadable);
    setHandlers(onStopSignal);
}

StopSignalNotifier::~StopSignalNotifier()
{
    if (m_readEnd == -1)
        return;
    // The process is on its way out: a repeated signal must not cut that short, up to its very
    // end. Ignored before the pipe closes, so that no handler writes into a closed descriptor.
    setHandlers(SIG_IGN);
    m_notifier.reset();
    ::close(s_writeEnd.exchange(-1));
    ::close(m_readEnd);
}

void StopSignalNotifier::onReadable()
{
    // Signals that came together ask for one stop.
    char bytes[64];
    while (::read(m_readEnd, bytes, sizeof bytes) > 0) {
    }
    emit stopRequested();
}

#else

StopSignalNotifier::StopSignalNotifier(QObject *parent) : QObject(parent) {}

StopSignalNotifier::~StopSignalNotifier() = default;

void StopSignalNotifier::onReadable() {}

#endif
