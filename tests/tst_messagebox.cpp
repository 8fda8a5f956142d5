#include "platform/PlatformMessageBox.h"

#include "ProcessGroup.h"
#include "XvfbServer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <memory>

// The local user's message box, asked for by a thread that is not the GUI thread, on a real
// display (a private X server).
namespace {

QMessageBox *visibleBox()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
            return box;
    }
    return nullptr;
}

// A thread that asks for one box and notes when the call returns.
class Asker
{
public:
    Asker(const QString &caption, const QString &text)
        : m_thread(QThread::create([this, caption, text] {
              PlatformMessageBox::information(caption, text);
              m_returned = true;
          }))
    {
        m_thread->start();
    }
    ~Asker()
    {
        // A thread still blocked here is the fault under test; don't hang the run on it.
        if (!m_thread->wait(5000))
            qFatal("the asking thread never returned");
    }

    bool returned() const { return m_returned; }
    bool waitReturned(int ms) { return m_thread->wait(ms) && m_returned; }

private:
    std::atomic_bool m_returned{false};
    std::unique_ptr<QThread> m_thread;
};

} // namespace

// Runs first in its own application: no box was ever asked for before the event loop ended.
class TestAfterQuit : public QObject
{
    Q_OBJECT

private slots:
    void askedAfterQuitReturns();
};

void TestAfterQuit::askedAfterQuitReturns()
{
    QTimer::singleShot(0, qApp, [] {
        QCoreApplication::exit(0);
    });
    QCOMPARE(QApplication::exec(), 0);

    // Print jobs still running when the application stops must not wait for a box forever.
    Asker asker(QStringLiteral("error"), QStringLiteral("late"));
    QVERIFY(asker.waitReturned(5000));
    // Whatever the call queued for the GUI thread gets its chance to show a box.
    QCoreApplication::sendPostedEvents();
    QVERIFY(!visibleBox());
}

// Runs in its own application too: once the event loop has ended, no more boxes are shown.
class TestDismissWhileRunning : public QObject
{
    Q_OBJECT

private slots:
    void loopKeepsRunning();
};

void TestDismissWhileRunning::loopKeepsRunning()
{
    // Each box is the only window when its OK is pressed, as in a service that shows no other.
    std::unique_ptr<Asker> asker;
    QTimer ask;
    ask.setSingleShot(true);
    connect(&ask, &QTimer::timeout, qApp, [&asker] {
        PlatformMessageBox::information(QStringLiteral("error"), QStringLiteral("GUI thread"));
        asker = std::make_unique<Asker>(QStringLiteral("error"), QStringLiteral("print thread"));
    });
    // Only this ends the loop, some time after the last box has gone.
    QTimer stillRunning;
    stillRunning.setSingleShot(true);
    connect(&stillRunning, &QTimer::timeout, qApp, [] {
        QCoreApplication::exit(2);
    });
    int pressed = 0;
    QTimer press;
    connect(&press, &QTimer::timeout, qApp, [&] {
        if (QMessageBox *box = visibleBox()) {
            box->button(QMessageBox::Ok)->click();
            if (++pressed == 2)
                stillRunning.start(500);
        }
    });
    QTimer giveUp;
    giveUp.setSingleShot(true);
    connect(&giveUp, &QTimer::timeout, qApp, [] {
        QCoreApplication::exit(1);
    });

    ask.start(0);
    press.start(20);
    giveUp.start(15000);
    QCOMPARE(QApplication::exec(), 2);
    QCOMPARE(pressed, 2);
    QVERIFY(asker && asker->waitReturned(5000));
}

class TestMessageBox : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void shownUntilDismissed();
    void quitReleasesWaitingThread();
};

void TestMessageBox::initTestCase()
{
    QVERIFY(PlatformMessageBox::canShow());
}

void TestMessageBox::shownUntilDismissed()
{
    Asker asker(QStringLiteral("error"), QStringLiteral("cannot open document: broken.pdf"));
    QTRY_VERIFY(visibleBox());
    QMessageBox *box = visibleBox();
    QCOMPARE(box->windowTitle(), QStringLiteral("error"));
    QCOMPARE(box->text(), QStringLiteral("cannot open document: broken.pdf"));
    QCOMPARE(box->icon(), QMessageBox::Information);
    QCOMPARE(box->buttons().size(), 1);
    QCOMPARE(box->standardButton(box->buttons().first()), QMessageBox::Ok);
    QVERIFY(!box->parentWidget());

    // The asking thread blocks while the GUI thread goes on.
    QTest::qWait(200);
    QVERIFY(!asker.returned());

    box->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(asker.returned());
    QTRY_VERIFY(!visibleBox());
}

void TestMessageBox::quitReleasesWaitingThread()
{
    Asker asker(QStringLiteral("error"), QStringLiteral("left open"));
    QTimer poll;
    connect(&poll, &QTimer::timeout, qApp, [] {
        if (visibleBox())
            QCoreApplication::exit(0);
    });
    poll.start(20);
    QTimer::singleShot(10000, qApp, [] {
        QCoreApplication::exit(1);
    });
    QCOMPARE(QApplication::exec(), 0);
    // Nobody answered the box, yet the thread is free once the event loop has ended.
    QVERIFY(asker.waitReturned(5000));
}

namespace {

// The whole run takes seconds; this is far above what a busy machine needs, and far enough below
// the CTest TIMEOUT (90 s) that the run ends and cleans up itself.
constexpr int kRunTimeoutMs = 60000;

QProcessEnvironment environmentOn(const QString &display)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("QTEST_DISABLE_CORE_DUMP"), QStringLiteral("1"));
    return environment;
}

// The number of failures the run reported; 1 when it crashed or had to be ended.
int failuresOf(const QProcess &run, bool finished)
{
    if (!finished) {
        qWarning("the tests did not finish within %d ms; ended them", kRunTimeoutMs);
        return 1;
    }
    if (run.exitStatus() != QProcess::NormalExit) {
        qWarning("the tests crashed");
        return 1;
    }
    return run.exitCode();
}

// Runs this binary again on the display, in a process group of its own that dies with this
// process. Qt Test's crash handler, installed once for each of the applications below, passes a
// fatal signal on to itself forever (and attaches a debugger each time): without it, a crash ends
// the child at once, without a core file.
int runOnDisplay(const QString &display, QStringList arguments)
{
    arguments << QStringLiteral("-nocrashhandler");
    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedChannels);
    run.setProcessEnvironment(environmentOn(display));
    ProcessGroup::setOwnGroup(run, SIGKILL);
    run.start(QCoreApplication::applicationFilePath(), arguments);
    if (!run.waitForStarted()) {
        qWarning("cannot start the tests on the display: %s", qPrintable(run.errorString()));
        return 1;
    }
    const qint64 group = run.processId();
    const bool finished = run.waitForFinished(kRunTimeoutMs);
    // Whatever the child started goes with it, also when it finished on its own.
    ProcessGroup::signal(group, SIGKILL);
    run.waitForFinished();
    return failuresOf(run, finished);
}

} // namespace

int main(int argc, char **argv)
{
    // Boxes need a display: run again under a private X server (Unix socket only) that stays up
    // between the applications below.
    if (qEnvironmentVariable("QT_QPA_PLATFORM") != QLatin1String("xcb")) {
        QCoreApplication app(argc, argv);
        XvfbServer server;
        if (!server.start())
            return 1;
        return runOnDisplay(server.display(), QCoreApplication::arguments().mid(1));
    }

    int failures = 0;
    {
        QApplication app(argc, argv);
        TestAfterQuit test;
        failures += QTest::qExec(&test, argc, argv);
    }
    {
        QApplication app(argc, argv);
        TestDismissWhileRunning test;
        failures += QTest::qExec(&test, argc, argv);
    }
    {
        QApplication app(argc, argv);
        TestMessageBox test;
        failures += QTest::qExec(&test, argc, argv);
    }
    return failures;
}

#include "tst_messagebox.moc"
