#include "platform/PlatformMessageBox.h"

#ifdef Q_OS_WIN
#include <windows.h>

void PlatformMessageBox::information(const QString &caption, const QString &text)
{
    MessageBoxW(nullptr, reinterpret_cast<LPCWSTR>(text.utf16()),
                reinterpret_cast<LPCWSTR>(caption.utf16()), MB_OK | MB_ICONINFORMATION);
}

bool PlatformMessageBox::canShow()
{
    return true;
}

#else
#include <QApplication>
#include <QDebug>
#include <QMessageBox>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <memory>

namespace {

// Boxes asked for by other threads are shown by the GUI thread; the asking thread waits here.
QMutex s_mutex;
QWaitCondition s_dismissed;
bool s_closing = false;

// Watches from the moment the application exists: a box asked for after the event loop has ended
// would never be shown, and its thread would hold up the exit.
void watchQuit()
{
    QCoreApplication *app = QCoreApplication::instance();
    {
        QMutexLocker lock(&s_mutex);
        s_closing = false;
    }
    QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] {
        QMutexLocker lock(&s_mutex);
        s_closing = true;
        s_dismissed.wakeAll();
    });
}
Q_COREAPP_STARTUP_FUNCTION(watchQuit)

struct PendingBox
{
    bool done = false;
};

bool nobodyCanSee()
{
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

void logInstead(const QString &caption, const QString &text)
{
    if (caption.isEmpty())
        qDebug() << "message box:" << text;
    else
        qDebug() << "message box:" << caption << text;
}

// Often the only window on screen: closing it must not count as closing the last window, which
// would end the service.
void keepRunningOnClose(QMessageBox *box)
{
    box->setAttribute(Qt::WA_QuitOnClose, false);
}

void showOnGuiThread(const QString &caption, const QString &text)
{
    QMessageBox box(QMessageBox::Information, caption, text, QMessageBox::Ok);
    keepRunningOnClose(&box);
    box.exec();
}

void showForOtherThread(const QString &caption, const QString &text)
{
    QCoreApplication *app = QCoreApplication::instance();
    auto pending = std::make_shared<PendingBox>();
    QMutexLocker lock(&s_mutex);
    // Quitting must never wait for a box that nobody will answer any more.
    if (s_closing || QCoreApplication::closingDown())
        return;
    QMetaObject::invokeMethod(
        app,
        [pending, caption, text] {
            auto *box = new QMessageBox(QMessageBox::Information, caption, text, QMessageBox::Ok);
            box->setAttribute(Qt::WA_DeleteOnClose);
            keepRunningOnClose(box);
            QObject::connect(box, &QDialog::finished, box, [pending] {
                QMutexLocker lock(&s_mutex);
                pending->done = true;
                s_dismissed.wakeAll();
            });
            box->open();
        },
        Qt::QueuedConnection);
    while (!pending->done && !s_closing)
        s_dismissed.wait(&s_mutex);
}

} // namespace

void PlatformMessageBox::information(const QString &caption, const QString &text)
{
    if (!QCoreApplication::instance()) {
        // Called before the application exists: make one just for this box.
        static int argc = 1;
        static char name[] = "Tessaplume";
        static char *argv[] = {name, nullptr};
        QApplication app(argc, argv);
        information(caption, text);
        return;
    }
    if (!canShow()) {
        logInstead(caption, text);
        return;
    }
    if (QThread::currentThread() == QCoreApplication::instance()->thread())
        showOnGuiThread(caption, text);
    else
        showForOtherThread(caption, text);
}

bool PlatformMessageBox::canShow()
{
    return qobject_cast<QApplication *>(QCoreApplication::instance()) && !nobodyCanSee();
}
#endif
