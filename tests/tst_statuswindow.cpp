/*
 * Drives a MainWindow built in this process through its hidden status form, its tray icon and
 * menu, its stop through the tray's Exit action, its translated texts and its WebSocket server's
 * handling of refused clients. Before each test, init destroys any previous window and builds a
 * fresh one, and the window's port goes into m_port. Every test therefore starts from a hidden,
 * untranslated window, except translatedTexts, which builds its own. Tests reach widgets by object
 * name through findChild and the tray through trayOf. LiveObjects hooks object creation and
 * destruction in Qt Core so that refusedSocketReleased can count parentless server-side sockets,
 * which findChild cannot reach.
 */
#include "InProcessWindow.h"
#include "ServiceProcess.h"
#include "WsClient.h"

#include "app/MainWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMutex>
#include <QSet>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QWebSocket>

#include <algorithm>

// The main window in this process: its hidden status form, its tray and its stop.
class TestStatusWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanupTestCase();
    void form_data();
    void form();
    void statusDisplay();
    void trayAndWindow();
    void exitEndsEventLoop();
    void translatedTexts();
    void refusedSocketReleased();

private:
    // Rebuilt by init and by translatedTexts; exitEndsEventLoop resets it to time the stop.
    std::unique_ptr<MainWindow> m_window;
    // The port the window's server listens on, filled by InProcessWindow::make;
    // refusedSocketReleased connects to it.
    int m_port = 0;
};

// Exported by Qt Core for object inspectors; the indexes are fixed by its hook data version.
extern Q_CORE_EXPORT quintptr qtHookData[];
namespace QHooks {
enum HookIndex { AddQObject = 3, RemoveQObject = 4 };
}

namespace {

// The QObjects of the GUI thread made while it exists and not yet destroyed, through the hooks
// that object inspectors use.
class LiveObjects
{
public:
    // Clears anything left over, then points both hooks at the static functions; from then on
    // every hook call goes through s_mutex.
    LiveObjects()
    {
        QMutexLocker lock(&s_mutex);
        s_objects.clear();
        qtHookData[QHooks::AddQObject] = reinterpret_cast<quintptr>(&added);
        qtHookData[QHooks::RemoveQObject] = reinterpret_cast<quintptr>(&removed);
    }
    // The hooks are unset before the set is cleared, so nothing can be added after it is emptied.
    ~LiveObjects()
    {
        QMutexLocker lock(&s_mutex);
        qtHookData[QHooks::AddQObject] = 0;
        qtHookData[QHooks::RemoveQObject] = 0;
        s_objects.clear();
    }

    // Each object's type is read at count time, after its constructors have run. Example: a
    // QWebSocket that has been made and not yet destroyed adds one to
    // count(&QWebSocket::staticMetaObject).
    int count(const QMetaObject *type) const
    {
        QMutexLocker lock(&s_mutex);
        return int(std::count_if(s_objects.cbegin(), s_objects.cend(), [type](QObject *object) {
            return object->metaObject()->inherits(type);
        }));
    }

private:
    static void added(QObject *object)
    {
        // Objects made on other threads are left out, so only the GUI thread's objects are
        // counted.
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            return;
        QMutexLocker lock(&s_mutex);
        s_objects.insert(object);
    }
    static void removed(QObject *object)
    {
        // There is no thread check here: removing a pointer that was never added does nothing, and
        // a GUI object deleted elsewhere still leaves the set.
        QMutexLocker lock(&s_mutex);
        s_objects.remove(object);
    }

    // Static because the hooks are plain function pointers with no object to reach; only one
    // LiveObjects should exist at a time.
    static inline QMutex s_mutex;
    static inline QSet<QObject *> s_objects;
};

// Returns the window's first QSystemTrayIcon child, or null if it has none.
QSystemTrayIcon *trayOf(MainWindow &window)
{
    return window.findChild<QSystemTrayIcon *>();
}

} // namespace

void TestStatusWindow::init()
{
    // The window reads its settings next to this test's binary: a port of its own.
    m_window.reset();
    // The old window is already gone before this one is built, so two windows never run at once;
    // the new window's port is written into m_port.
    m_window = InProcessWindow::make<MainWindow>(&m_port);
    QVERIFY(m_window);
}

void TestStatusWindow::cleanupTestCase()
{
    m_window.reset();
    // Removes the settings file the windows wrote next to the binary, once the last window is
    // destroyed.
    QFile::remove(ServiceProcess::settingsFile(QCoreApplication::applicationDirPath()));
}

void TestStatusWindow::form_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");

    // Geometries are relative to the central widget: queueSize sits right of label on row y 70,
    // and currentLabelValue right of currentLabel on row y 100.
    QTest::newRow("label") << "label" << QRect(90, 70, 101, 18) << "qt web queue:";
    QTest::newRow("queueSize") << "queueSize" << QRect(190, 70, 63, 18) << "";
    QTest::newRow("currentLabelValue") << "currentLabelValue" << QRect(200, 100, 63, 18) << "";
    QTest::newRow("currentLabel") << "currentLabel" << QRect(90, 100, 101, 18) << "command:";
    QTest::newRow("textEdit") << "textEdit" << QRect(80, 150, 671, 391) << "";
}

void TestStatusWindow::form()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);

    MainWindow &window = *m_window;
    QCOMPARE(window.windowTitle(), QStringLiteral("cloud printer"));
    QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window.size(), QSize(800, 600));
    QVERIFY(!window.isVisible());
    QVERIFY(window.menuBar()->actions().isEmpty());
    QCOMPARE(window.statusBar()->objectName(), QStringLiteral("statusbar"));

    // Each row finds its widget by object name, and that widget must be a direct child of the
    // central widget.
    auto *widget = window.findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->parentWidget(), window.centralWidget());
    QCOMPARE(widget->geometry(), geometry);
    // The only row that is not a label is textEdit, so the cast below is reached only for the text
    // edit.
    if (auto *label = qobject_cast<QLabel *>(widget))
        QCOMPARE(label->text(), text);
    else
        QCOMPARE(qobject_cast<QTextEdit *>(widget)->toPlainText(), text);

    // Fixed positions: a larger window moves nothing.
    window.resize(1000, 900);
    // Shown after the resize to 1000 by 900; the row's geometry must still be the same, because
    // the positions are fixed.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(widget->geometry(), geometry);
}

void TestStatusWindow::statusDisplay()
{
    MainWindow &window = *m_window;
    auto *queueSize = window.findChild<QLabel *>(QStringLiteral("queueSize"));
    auto *command = window.findChild<QLabel *>(QStringLiteral("currentLabelValue"));
    auto *request = window.findChild<QTextEdit *>(QStringLiteral("textEdit"));
    QVERIFY(queueSize && command && request);

    // The arguments are the queue size, the command and the raw request, in that order; emitted
    // from the GUI thread, all three widgets are updated before emit returns.
    emit window.updateMainValue(QStringLiteral("1"), QStringLiteral("html2Pdf"),
                                QStringLiteral("{\"cmd\":\"html2Pdf\",\"html\":\"a\"}"));
    QCOMPARE(queueSize->text(), QStringLiteral("1"));
    QCOMPARE(command->text(), QStringLiteral("html2Pdf"));
    QCOMPARE(request->toPlainText(), QStringLiteral("{\"cmd\":\"html2Pdf\",\"html\":\"a\"}"));

    // The queue consumer reports from its own thread; the next job replaces a user's edit.
    request->setPlainText(QStringLiteral("edited"));
    // Emitting from another thread makes the update arrive through the GUI event loop, hence the
    // wait below.
    QThread *consumer = QThread::create([&window] {
        emit window.updateMainValue(QStringLiteral("0"), QStringLiteral("printHtml"),
                                    QStringLiteral("{\"cmd\":\"printHtml\"}"));
    });
    consumer->start();
    // The thread must be finished before it is deleted; five seconds bounds a hung emit.
    QVERIFY(consumer->wait(5000));
    delete consumer;
    // QTRY_COMPARE spins the event loop until the queued update lands. One update sets all three
    // widgets, so the others are compared plainly, and the user's edit is gone.
    QTRY_COMPARE(command->text(), QStringLiteral("printHtml"));
    QCOMPARE(queueSize->text(), QStringLiteral("0"));
    QCOMPARE(request->toPlainText(), QStringLiteral("{\"cmd\":\"printHtml\"}"));
}

void TestStatusWindow::trayAndWindow()
{
    MainWindow &window = *m_window;
    QSystemTrayIcon *tray = trayOf(window);
    QVERIFY(tray);
    QCOMPARE(tray->toolTip(), QStringLiteral("cloud printer"));
    // The icon carries nine sizes; the menu holds the version entry first and Exit second.
    QCOMPARE(tray->icon().availableSizes().size(), 9);
    QMenu *menu = tray->contextMenu();
    QVERIFY(menu);
    QCOMPARE(menu->actions().size(), 2);
    QCOMPARE(menu->actions().at(0)->text(), QStringLiteral("1.0.4"));
    QVERIFY(menu->actions().at(0)->isEnabled());
    QCOMPARE(menu->actions().at(1)->text(), QStringLiteral("Exit"));

    // A close request only hides; a double click on the tray toggles the window.
    QVERIFY(!window.isVisible());
    // A single click (Trigger) shows nothing; only DoubleClick toggles the window.
    emit tray->activated(QSystemTrayIcon::Trigger);
    QVERIFY(!window.isVisible());
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(window.isVisible());
    // close() returns false because the close is refused, yet the window ends up hidden.
    QVERIFY(!window.close());
    QVERIFY(!window.isVisible());
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(window.isVisible());
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(!window.isVisible());
}

void TestStatusWindow::exitEndsEventLoop()
{
    QMenu *menu = trayOf(*m_window)->contextMenu();
    QAction *version = menu->actions().at(0);
    QAction *exit = menu->actions().at(1);

    bool ranOnAfterVersion = false;
    // Once exec starts, the timers fire in order: version at 0 ms, the flag at 100 ms, Exit at 150
    // ms. A set flag proves that the version action did not end the loop.
    QTimer::singleShot(0, version, &QAction::trigger);
    QTimer::singleShot(100, this, [&ranOnAfterVersion] {
        ranOnAfterVersion = true;
    });
    QTimer::singleShot(150, exit, &QAction::trigger);
    // A fallback that ends with this test, so that it cannot stop a later event loop.
    QTimer fallback;
    fallback.setSingleShot(true);
    // Ends the loop with 1 after ten seconds if Exit does nothing, so the comparison fails instead
    // of hanging; as a local timer, it stops when this test returns.
    connect(&fallback, &QTimer::timeout, qApp, [] {
        QCoreApplication::exit(1);
    });
    fallback.start(10000);
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(ranOnAfterVersion);

    // Stopping waits for the queue consumer, which has seen the quit flag.
    QElapsedTimer stop;
    stop.start();
    // Destroying the window is the stop being timed, and it must take under five seconds.
    m_window.reset();
    QVERIFY(stop.elapsed() < 5000);
}

void TestStatusWindow::translatedTexts()
{
    m_window.reset();
    QTranslator translator;
    // Loaded from the resources; if the file is not there, the load fails and the test stops.
    QVERIFY(translator.load(QStringLiteral(":/i18n/Tessaplume_zh_CN")));
    QCoreApplication::installTranslator(&translator);
    m_window = InProcessWindow::make<MainWindow>(&m_port);
    // Removed right after construction, so the texts set while this window was built stay
    // translated, while windows built later by init get none.
    QCoreApplication::removeTranslator(&translator);
    QVERIFY(m_window);

    MainWindow &window = *m_window;
    QCOMPARE(window.windowTitle(), QStringLiteral("Quaverly云打印"));
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("label"))->text(), QStringLiteral("队列："));
    // currentLabel keeps its English text, and the version entry reads the same in both languages.
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("currentLabel"))->text(),
             QStringLiteral("command:"));
    QSystemTrayIcon *tray = trayOf(window);
    QCOMPARE(tray->toolTip(), QStringLiteral("Quaverly云打印"));
    QCOMPARE(tray->contextMenu()->actions().at(0)->text(), QStringLiteral("1.0.4"));
    QCOMPARE(tray->contextMenu()->actions().at(1)->text(), QStringLiteral("退出"));
}

void TestStatusWindow::refusedSocketReleased()
{
    // Made before LiveObjects, so its own socket is not counted; its origin is localhost, which
    // the server admits.
    WsClient admitted(QStringLiteral("http://localhost"));
    // Server-side sockets have no parent: follow every QObject that the GUI thread makes from
    // here on (the admitted client's own socket is older).
    LiveObjects live;
    // Pending deferred deletions run first, so sockets already handed to deleteLater are not
    // counted as live.
    const auto serverSockets = [&live] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return live.count(&QWebSocket::staticMetaObject);
    };

    QVERIFY(admitted.open(m_port));
    admitted.send(QStringLiteral("ping"));
    QCOMPARE(admitted.next(), QStringLiteral("pong"));
    // One live socket: the server side of the admitted connection.
    QCOMPARE(serverSockets(), 1);

    for (int i = 0; i < 3; ++i) {
        // A client with a foreign origin gets the refusal text and is disconnected. It is
        // destroyed at the end of its round, so its own socket leaves the set too.
        WsClient refused(QStringLiteral("http://localhost.attacker.example"));
        refused.open(m_port);
        QCOMPARE(refused.next(), QStringLiteral("platform not support!"));
        QVERIFY(refused.waitForDisconnected());
    }
    // Back to one: no server-side socket is kept for any of the three refused clients.
    QTRY_COMPARE(serverSockets(), 1);

    admitted.close();
    // The server sees the close asynchronously, so the count drops to zero only after events are
    // processed.
    QTRY_COMPARE(serverSockets(), 0);
}

QTEST_MAIN(TestStatusWindow)

#include "tst_statuswindow.moc"
