// The main window in this process: the status window while jobs are converted, and the tray's Exit
// with jobs in flight, queued and left by a gone client.
#include "CupsServer.h"
#include "HttpServer.h"
#include "InProcessWindow.h"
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
// Destroying the window ends the job in flight instead of waiting for it: well below the time
// the held job would take (the 30 s time limit), well above what a loaded machine needs.
constexpr qint64 stopMs = 10000;
const QString printQueue = QStringLiteral("tsp-window");
const QString heldPath = QStringLiteral("/held.png");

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

// A page whose load ends only once the image is released. The status box shows text whose first
// tag is a known element as rich text; a leading comment keeps the request readable there.
QString heldHtml(const QUrl &image)
{
    return QStringLiteral("<!-- held --><img src=\"%1\">").arg(image.toString());
}

// What the window shows after each update, taken right after the window has taken it.
struct Shown
{
    QString queueSize;
    QString command;
    QJsonObject request;
    bool operator==(const Shown &other) const
    {
        return queueSize == other.queueSize && command == other.command && request == other.request;
    }
};

Shown shown(const QString &queueSize, const QJsonObject &job)
{
    return {queueSize, job.value(QStringLiteral("cmd")).toString(), job};
}

char *toString(const Shown &shown)
{
    return QTest::toString(
        QStringLiteral("%1 %2 %3").arg(shown.queueSize, shown.command, text(shown.request)));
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
    HttpServer m_http;
    QTemporaryDir m_tempDir;
    int m_port = 0;
};

void Html2PdfWindow::initTestCase()
{
    m_log = std::make_unique<LogCapture>();
    // printHtml looks its printer up: the private queue must be in place before Qt Print Support
    // first asks for printers in this process.
    QVERIFY(m_cups.start({printQueue}));
    QVERIFY(m_http.start());
    m_http.serve(heldPath, HttpServer::heldImage());
    QVERIFY(m_tempDir.isValid());
    // Job files go to a folder of this test's own.
    QVERIFY(ServiceProcess::setUpInProcess(m_tempDir.path()));
}

void Html2PdfWindow::cleanupTestCase()
{
    m_cups.stop();
    // Hands the log back to the test framework's handler while that is still in place.
    m_log.reset();
}

void Html2PdfWindow::statusWindowFollowsQueue()
{
    const auto window = InProcessWindow::make<MainWindow>(&m_port);
    QVERIFY(window);
    auto *queueSize = window->findChild<QLabel *>(QStringLiteral("queueSize"));
    auto *command = window->findChild<QLabel *>(QStringLiteral("currentLabelValue"));
    auto *request = window->findChild<QTextEdit *>(QStringLiteral("textEdit"));
    QVERIFY(queueSize && command && request);
    // Connected after the window's own slot: it runs right after that one for each update.
    QList<Shown> updates;
    connect(window.get(), &MainWindow::updateMainValue, this, [&] {
        updates.append({queueSize->text(), command->text(),
                        QJsonDocument::fromJson(request->toPlainText().toUtf8()).object()});
    });

    WsClient client;
    QVERIFY(client.open(m_port));
    const QJsonObject first = job(QStringLiteral("html2Pdf"), heldHtml(m_http.url(heldPath)));
    const QJsonObject second =
        job(QStringLiteral("printHtml"), QStringLiteral("<!-- second --><p>second</p>"));
    const QJsonObject third =
        job(QStringLiteral("html2Pdf"), QStringLiteral("<!-- third --><p>third</p>"));
    const int queued = logCount(QStringLiteral("targetPdf: "));
    const int runs = logCount(QStringLiteral("Html2PdfConverter run"));
    client.send(text(first));
    QVERIFY(m_log->waitForCount(QStringLiteral("Html2PdfConverter run"), runs + 1, replyTimeoutMs));
    client.send(text(second));
    client.send(text(third));
    QVERIFY(m_log->waitForCount(QStringLiteral("targetPdf: "), queued + 3, replyTimeoutMs));
    m_http.release();

    for (const QString &cmd :
         {QStringLiteral("html2Pdf"), QStringLiteral("printHtml"), QStringLiteral("html2Pdf")}) {
        const QJsonObject reply = client.nextJson(replyTimeoutMs);
        QCOMPARE(reply.value(QStringLiteral("cmd")).toString(), cmd);
        QCOMPARE(reply.value(QStringLiteral("code")).toInt(), 1000);
    }
    // The first was the only job when taken; the third still waited when the second was.
    QCOMPARE(updates,
             QList<Shown>({shown(QStringLiteral("0"), first), shown(QStringLiteral("1"), second),
                           shown(QStringLiteral("0"), third)}));
    QCOMPARE(request->toPlainText(), text(third));
}

void Html2PdfWindow::exitEndsJobsAndReleasesEverything()
{
    // Counted from the window on: one that could not listen made and released a converter too.
    auto window = InProcessWindow::make<MainWindow>(&m_port);
    QVERIFY(window);
    const QString made = QStringLiteral("Html2PdfConverter inited");
    const QString released = QStringLiteral("Html2PdfConverter::~Html2PdfConverter()");
    const int madeBefore = logCount(made);
    const int releasedBefore = logCount(released);
    const int runsBefore = logCount(QStringLiteral("Html2PdfConverter run"));
    const int queuedBefore = logCount(QStringLiteral("targetPdf: "));
    const int handlersGoneBefore = logCount(QStringLiteral("wsHandler destroy!"));
    WsClient staying;
    WsClient leaving;
    QVERIFY(staying.open(m_port));
    QVERIFY(leaving.open(m_port));

    // A failed load first, so that a replaced converter must be released too.
    const QString tooLarge = QStringLiteral("<p>%1</p>").arg(QString(3 * 1024 * 1024, u'x'));
    staying.send(text(job(QStringLiteral("html2Pdf"), tooLarge)));
    QCOMPARE(staying.nextJson(replyTimeoutMs).value(QStringLiteral("message")).toString(),
             QStringLiteral("fail: convert failed"));
    staying.send(text(job(QStringLiteral("html2Pdf"), heldHtml(m_http.url(heldPath)))));
    staying.send(text(job(QStringLiteral("html2Pdf"), QStringLiteral("<p>queued</p>"))));
    leaving.send(text(job(QStringLiteral("printHtml"), QStringLiteral("<p>gone</p>"))));
    QVERIFY(m_log->waitForCount(QStringLiteral("targetPdf: "), queuedBefore + 4, replyTimeoutMs));
    QVERIFY(m_log->waitForCount(QStringLiteral("Html2PdfConverter run"), runsBefore + 2,
                                replyTimeoutMs));
    leaving.close();
    QVERIFY(m_log->waitForCount(QStringLiteral("wsHandler destroy!"), handlersGoneBefore + 1,
                                replyTimeoutMs));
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
    QVERIFY2(timer.elapsed() < stopMs, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(QThreadPool::globalInstance()->waitForDone(replyTimeoutMs));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QCOMPARE(ServiceProcess::inProcessJobFiles(), QStringList());
    // One converter replaced the window's own after the failed load; both went.
    QCOMPARE(logCount(made), madeBefore + 1);
    QCOMPARE(logCount(released), releasedBefore + 2);
    QCOMPARE(logCount(QStringLiteral("currentTask#")), completionsAtExit);
    // Jobs ended by the stop get no reply: none came before the window closed the connection.
    QVERIFY(staying.waitForDisconnected());
    QVERIFY(staying.staysQuiet(0));
    m_http.release();
}

QTEST_MAIN(Html2PdfWindow)
#include "tst_htmlqueue.moc"
