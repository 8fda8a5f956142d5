// The main window in this process: the status window while jobs are converted, and the tray's Exit
// with jobs in flight, queued and left by a gone client.
#include "CupsServer.h"
#include "LogCapture.h"
#include "ServiceProcess.h"
#include "WsClient.h"

#include "app/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QThreadPool>
#include <QTimer>

namespace {

constexpr int replyTimeoutMs = 30000;
const QString printQueue = QStringLiteral("tsp-window");

QJsonObject job(const QString &cmd, const QString &html)
{
    const QJsonObject pageSize{{QStringLiteral("width"), 100000},
                               {QStringLiteral("height"), 100000}};
    return {{QStringLiteral("cmd"), cmd},
            {QStringLiteral("html"), html},
            {QStringLiteral("pageOptions"), QJsonObject{{QStringLiteral("printer"), printQueue},
                                                        {QStringLiteral("pageSize"), pageSize}}}};
}

QString text(const QJsonObject &request)
{
    return QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
}

// The status box shows text whose first tag is a known element as rich text; a leading comment
// keeps the request readable there.
QString slowHtml(int ms)
{
    return QStringLiteral(
               "<!-- slow --><script>var t = Date.now(); while (Date.now() - t < %1) {}</script>")
        .arg(ms);
}

} // namespace

class Html2PdfWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void statusWindowFollowsQueue();
    void exitEndsJobsAndReleasesEverything();

private:
    int logCount(const QString &text) const { return m_log->count(text); }

    std::unique_ptr<LogCapture> m_log; // made once the test framework has its own handler
    CupsServer m_cups;
    QTemporaryDir m_tempDir;
    int m_port = 0;
};

void Html2PdfWindow::initTestCase()
{
    m_log = std::make_unique<LogCapture>();
    // printHtml looks its printer up: the private queue must be in place before Qt Print Support
    // first asks for printers in this process.
    QVERIFY(m_cups.start({printQueue}));
    QVERIFY(m_tempDir.isValid());
    // Job files go to a folder of this test's own.
    m_port = ServiceProcess::freePort();
    QVERIFY(ServiceProcess::setUpInProcess(m_tempDir.path(), m_port));
}

void Html2PdfWindow::cleanupTestCase()
{
    m_cups.stop();
    // Hands the log back to the test framework's handler while that is still in place.
    m_log.reset();
}

void Html2PdfWindow::statusWindowFollowsQueue()
{
    MainWindow window;
    auto *queueSize = window.findChild<QLabel *>(QStringLiteral("queueSize"));
    auto *command = window.findChild<QLabel *>(QStringLiteral("currentLabelValue"));
    auto *request = window.findChild<QTextEdit *>(QStringLiteral("textEdit"));
    QVERIFY(queueSize && command && request);
    const auto shows = [&](const QString &size, const QJsonObject &job) {
        return QTest::qWaitFor(
            [&] {
                return queueSize->text() == size &&
                       command->text() == job.value(QStringLiteral("cmd")).toString() &&
                       QJsonDocument::fromJson(request->toPlainText().toUtf8()).object() == job;
            },
            replyTimeoutMs);
    };

    WsClient client;
    QVERIFY(client.open(m_port));
    const QJsonObject first = job(QStringLiteral("html2Pdf"), slowHtml(800));
    const QJsonObject second = job(QStringLiteral("printHtml"), slowHtml(800));
    const QJsonObject third =
        job(QStringLiteral("html2Pdf"), QStringLiteral("<!-- third --><p>third</p>"));
    const int runs = logCount(QStringLiteral("Html2PdfConverter run"));
    client.send(text(first));
    QVERIFY(m_log->waitForCount(QStringLiteral("Html2PdfConverter run"), runs + 1, replyTimeoutMs));
    client.send(text(second));
    client.send(text(third));

    QVERIFY(shows(QStringLiteral("0"), first));  // the only job, taken
    QVERIFY(shows(QStringLiteral("1"), second)); // the third still waits
    QVERIFY(shows(QStringLiteral("0"), third));
    QCOMPARE(request->toPlainText(), text(third));

    for (const QString &cmd :
         {QStringLiteral("html2Pdf"), QStringLiteral("printHtml"), QStringLiteral("html2Pdf")}) {
        const QJsonObject reply = client.nextJson(replyTimeoutMs);
        QCOMPARE(reply.value(QStringLiteral("cmd")).toString(), cmd);
        QCOMPARE(reply.value(QStringLiteral("code")).toInt(), 1000);
    }
}

void Html2PdfWindow::exitEndsJobsAndReleasesEverything()
{
    const QString made = QStringLiteral("Html2PdfConverter inited");
    const QString released = QStringLiteral("Html2PdfConverter::~Html2PdfConverter()");
    const int madeBefore = logCount(made);
    const int releasedBefore = logCount(released);
    const int runsBefore = logCount(QStringLiteral("Html2PdfConverter run"));
    const int queuedBefore = logCount(QStringLiteral("targetPdf: "));
    const int handlersGoneBefore = logCount(QStringLiteral("wsHandler destroy!"));

    auto window = std::make_unique<MainWindow>();
    WsClient staying;
    WsClient leaving;
    QVERIFY(staying.open(m_port));
    QVERIFY(leaving.open(m_port));

    // A failed load first, so that a replaced converter must be released too.
    const QString tooLarge = QStringLiteral("<p>%1</p>").arg(QString(3 * 1024 * 1024, u'x'));
    staying.send(text(job(QStringLiteral("html2Pdf"), tooLarge)));
    QCOMPARE(staying.nextJson(replyTimeoutMs).value(QStringLiteral("message")).toString(),
             QStringLiteral("fail: convert failed"));
    staying.send(text(job(QStringLiteral("html2Pdf"), slowHtml(5000))));
    staying.send(text(job(QStringLiteral("html2Pdf"), QStringLiteral("<p>queued</p>"))));
    leaving.send(text(job(QStringLiteral("printHtml"), QStringLiteral("<p>gone</p>"))));
    QVERIFY(m_log->waitForCount(QStringLiteral("targetPdf: "), queuedBefore + 4, 5000));
    QVERIFY(m_log->waitForCount(QStringLiteral("Html2PdfConverter run"), runsBefore + 2, 5000));
    leaving.close();
    QVERIFY(
        m_log->waitForCount(QStringLiteral("wsHandler destroy!"), handlersGoneBefore + 1, 5000));
    QCOMPARE(ServiceProcess::inProcessJobFiles().size(), 3); // one in flight, two queued

    QAction *exitAction = nullptr;
    for (QMenu *menu : window->findChildren<QMenu *>()) {
        for (QAction *action : menu->actions()) {
            if (action->text() == QLatin1String("Exit"))
                exitAction = action;
        }
    }
    QVERIFY(exitAction);
    const int completionsAtExit = logCount(QStringLiteral("currentTask#"));
    QTimer::singleShot(0, exitAction, &QAction::trigger);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, this, [] {
        QCoreApplication::exit(99);
    });
    watchdog.start(10000);
    QCOMPARE(QApplication::exec(), 0);
    watchdog.stop();

    QElapsedTimer timer;
    timer.start();
    window.reset();
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(QThreadPool::globalInstance()->waitForDone(5000));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QCOMPARE(ServiceProcess::inProcessJobFiles(), QStringList());
    QCOMPARE(logCount(made), madeBefore + 2);
    QCOMPARE(logCount(released), releasedBefore + 2);
    QCOMPARE(logCount(QStringLiteral("currentTask#")), completionsAtExit);
    QVERIFY(staying.staysQuiet(200)); // jobs ended by the stop get no reply
}

QTEST_MAIN(Html2PdfWindow)
#include "tst_htmlqueue.moc"
