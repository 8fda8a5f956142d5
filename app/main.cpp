#include "app/MainWindow.h"
#include "platform/PlatformMessageBox.h"
#include "platform/SharedMemoryUsers.h"
#include "platform/StopSignalNotifier.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QLocale>
#include <QSharedMemory>
#include <QThread>
#include <QThreadPool>
#include <QTranslator>

namespace {

// An attach also succeeds on a segment left behind by a killed instance; only a segment that
// somebody else still holds means another instance runs.
bool anotherInstanceRuns(QSharedMemory &guard)
{
    if (!guard.attach(QSharedMemory::ReadOnly))
        return false;
    // An instance that has just died can still be counted for some milliseconds; a live one
    // stays counted.
    QDeadlineTimer grace(2000);
    int users = SharedMemoryUsers::count(guard);
    while (users > 1 && !grace.hasExpired()) {
        QThread::msleep(10);
        users = SharedMemoryUsers::count(guard);
    }
    if (users == 1) {
        guard.detach(); // the last detach removes the stale segment
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    auto guard = std::make_unique<QSharedMemory>(QStringLiteral("Tessaplume.exe"));
    if (anotherInstanceRuns(*guard)) {
        PlatformMessageBox::information(QObject::tr("alert!"),
                                        QObject::tr("only singleton required."));
        guard.reset();
        return 0;
    }
    guard->create(1, QSharedMemory::ReadWrite);

    auto app = std::make_unique<QApplication>(argc, argv);

    auto translator = std::make_unique<QTranslator>();
    const QStringList languages = QLocale::system().uiLanguages();
    for (const QString &language : languages) {
        if (translator->load(QStringLiteral(":/i18n/Tessaplume_") + QLocale(language).name())) {
            QCoreApplication::installTranslator(translator.get());
            break;
        }
    }

    auto window = std::make_unique<MainWindow>();
    // From here on SIGTERM and SIGINT take the tray's Exit road. Before, they end the process as
    // they always did: only the guard exists then, and the next start recovers it.
    auto stopSignals = std::make_unique<StopSignalNotifier>();
    QObject::connect(stopSignals.get(), &StopSignalNotifier::stopRequested, window.get(),
                     &MainWindow::exitApplication);
    const int result = QApplication::exec();
    window.reset();

    // Print jobs still running are finished, not cut off, and their files are removed.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Only now: a repeated signal must not cut the finishing jobs off.
    stopSignals.reset();

    translator.reset();
    app.reset();
    guard.reset();
    return result;
}
