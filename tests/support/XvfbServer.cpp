#include "XvfbServer.h"

#include "ProcessGroup.h"

#include <QDeadlineTimer>
#include <QStandardPaths>

#include <csignal>

namespace {

// Starting takes well under a second; a busy machine can take many times that.
constexpr int kStartTimeoutMs = 30000;
constexpr int kStopTimeoutMs = 5000;
constexpr int kPollMs = 50;

} // namespace

XvfbServer::~XvfbServer()
{
    stop();
}

bool XvfbServer::start()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (program.isEmpty()) {
        qWarning("XvfbServer: Xvfb is not installed (scripts/install-deps.sh --tests installs it)");
        return false;
    }
    // The display number comes on standard output once the server accepts clients; what it says
    // besides goes to the test's own error output.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // SIGTERM lets the server remove its lock file and socket when the test dies.
    ProcessGroup::setOwnGroup(m_process, SIGTERM);
    m_process.start(program,
                    {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"),
                     QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-screen"),
                     QStringLiteral("0"), QStringLiteral("1024x768x24")});
    if (!m_process.waitForStarted(kStartTimeoutMs)) {
        qWarning("XvfbServer: cannot start Xvfb: %s", qPrintable(m_process.errorString()));
        return false;
    }
    m_group = m_process.processId();
    if (waitForDisplay())
        return true;
    qWarning("XvfbServer: Xvfb did not report a display within %d ms", kStartTimeoutMs);
    stop();
    return false;
}

bool XvfbServer::waitForDisplay()
{
    QDeadlineTimer deadline(kStartTimeoutMs);
    while (!m_process.canReadLine()) {
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return false;
        m_process.waitForReadyRead(kPollMs);
    }
    bool ok = false;
    const int number = m_process.readLine().trimmed().toInt(&ok);
    if (!ok)
        return false;
    m_display = QStringLiteral(":%1").arg(number);
    return true;
}

void XvfbServer::stop()
{
    if (m_group <= 0)
        return;
    // A terminated server removes its lock file and socket; a killed one leaves them.
    ProcessGroup::signal(m_group, SIGTERM);
    if (!m_process.waitForFinished(kStopTimeoutMs))
        ProcessGroup::signal(m_group, SIGKILL);
    m_process.waitForFinished(kStopTimeoutMs);
    // Keymap compilers it may have started.
    ProcessGroup::signal(m_group, SIGKILL);
    m_group = 0;
    m_display.clear();
}
