#include "InProcessWindow.h"

#include "ServiceProcess.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTest>
#include <QWebSocketServer>

namespace {

// The window quits 200 ms after it could not listen; a busy machine fires that timer late.
constexpr int kQuitPassMs = 1000;

} // namespace

int InProcessWindow::choosePort()
{
    const int port = ServiceProcess::freePort();
    QSettings settings(ServiceProcess::settingsFile(QCoreApplication::applicationDirPath()),
                       QSettings::IniFormat);
    settings.setValue(QStringLiteral("port"), port);
    settings.sync();
    return port;
}

bool InProcessWindow::listens(const QObject &window)
{
    const auto *server = window.findChild<QWebSocketServer *>();
    return server && server->isListening();
}

void InProcessWindow::letQuitPass()
{
    // Outside QCoreApplication::exec() a quit does nothing.
    QTest::qWait(kQuitPassMs);
}
