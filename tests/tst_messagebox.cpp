#include "platform/PlatformMessageBox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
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

int main(int argc, char **argv)
{
    // Boxes need a display: run again under a private X server (Unix socket only).
    if (qEnvironmentVariable("QT_QPA_PLATFORM") != QLatin1String("xcb")) {
        QCoreApplication app(argc, argv);
        const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
        if (xvfbRun.isEmpty()) {
            qWarning("xvfb-run is not installed (scripts/install-deps.sh --tests installs it)");
            return 1;
        }
        QStringList arguments{QStringLiteral("-a"), QStringLiteral("-s"),
                              QStringLiteral("-nolisten tcp -screen 0 1024x768x24")};
        for (int i = 0; i < argc; ++i)
            arguments.append(QString::fromLocal8Bit(argv[i]));
        QProcess run;
        run.setProcessChannelMode(QProcess::ForwardedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        run.setProcessEnvironment(environment);
        run.start(xvfbRun, arguments);
        if (!run.waitForFinished(60000)) {
            run.kill();
            run.waitForFinished();
            return 1;
        }
        return run.exitStatus() == QProcess::NormalExit ? run.exitCode() : 1;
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
