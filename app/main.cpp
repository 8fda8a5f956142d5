#include "app/MainWindow.h"
#include "platform/PlatformMessageBox.h"
#include "platform/SharedMemoryUsers.h"
#include "platform/StopSignalNotifier.h"
#include "protocol/JobFile.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QLocale>
#include <QSharedMemory>
#include <QThread>
#include <QThreadPool>
#include <QTranslator>

namespace {

// The first instance still holds the guard: its maker runs and somebody besides us is attached. A
// pid that an unrelated process has taken over since the maker died holds no attachment.
bool heldByLiveInstance(const QSharedMemory &guard)
{
    return SharedMemoryUsers::creatorRuns(guard) && SharedMemoryUsers::count(guard) > 1;
}

// The guard's maker is gone, but an instance that has just died can still be counted for some
// milliseconds. Once we are its only user, our detach removes the stale segment.
bool releaseStaleGuard(QSharedMemory &guard)
{
    QDeadlineTimer grace(2000);
    int users = SharedMemoryUsers::count(guard);
    while (users > 1 && !grace.hasExpired()) {
        QThread::msleep(10);
        users = SharedMemoryUsers::count(guard);
    }
    if (users != 1)
        return false;
    guard.detach();
    return true;
}

// An attach also succeeds on a segment left behind by a killed instance.
bool anotherInstanceRuns(QSharedMemory &guard)
{
    if (!guard.attach(QSharedMemory::ReadOnly))
        return false;
    if (heldByLiveInstance(guard))
        return true;
    return !releaseStaleGuard(guard);
}

} // namespace

int main(int argc, char **argv)
{
    // The guard's key files live in the temporary folder; without it Qt would put them at the
    // root of the file system.
    std::unique_ptr<QSharedMemory> guard;
    if (JobFile::folderExists()) {
        guard = std::make_unique<QSharedMemory>(QStringLiteral("Tessaplume.exe"));
        if (anotherInstanceRuns(*guard)) {
            PlatformMessageBox::information(QObject::tr("alert!"),
                                            QObject::tr("only singleton required."));
            guard.reset();
            return 0;
        }
        guard->create(1, QSharedMemory::ReadWrite);
    } else {
        qDebug() << "main# the temporary folder does not exist: every job fails until it does, "
                    "and this instance runs without its single-instance guard";
    }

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
    // From here on SIGTERM, SIGINT and SIGHUP take the tray's Exit road. Before, they end the
    // process as they always did: only the guard exists then, and the next start recovers it.
    auto stopSignals = std::make_unique<StopSignalNotifier>();
    QObject::connect(stopSignals.get(), &StopSignalNotifier::stopRequested, window.get(),
                     &MainWindow::exitApplication);
    const int result = QApplication::exec();
    window.reset();

    // Print jobs still running are finished, not cut off, and their files are removed.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Only now: a repeated signal must not cut the finishing jobs off. From here on the signals
    // are ignored, so that the guard below still goes.
    stopSignals.reset();

    translator.reset();
    app.reset();
    guard.reset();
    return result;
}
