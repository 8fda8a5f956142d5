#include "CupsServer.h"
#include "GuardObjects.h"
#include "HttpServer.h"
#include "PdfCheck.h"
#include "PdfFixture.h"
#include "ServiceProcess.h"
#include "WsClient.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QThread>

#include <csignal>

// The real binary stopped by a signal, as a service manager or Ctrl+C in a terminal stops it: the
// road of the tray's Exit, with the jobs already promised still printed and nothing left behind.
class TestStopSignal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void stopsLikeExit_data();
    void stopsLikeExit();
    void repeatedSignalDoesNotCutTheStopShort_data();
    void repeatedSignalDoesNotCutTheStopShort();

private:
    CupsServer m_cups;
    HttpServer m_http;
};

namespace {

const QString kQueue = QStringLiteral("tsp-stop");
constexpr int kPages = 6;
constexpr int kTimeoutMs = 60000;

QString frame(const QJsonObject &request)
{
    return QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
}

QString html2PdfFrame(const QString &html)
{
    const QJsonObject pageSize{{QStringLiteral("width"), 210000},
                               {QStringLiteral("height"), 297000}};
    return frame(
        {{QStringLiteral("cmd"), QStringLiteral("html2Pdf")},
         {QStringLiteral("html"), html},
         {QStringLiteral("pageOptions"), QJsonObject{{QStringLiteral("pageSize"), pageSize}}}});
}

// Pages at 720 dpi take a while to paint: the job is still running when the signal comes.
QString printBase64Frame()
{
    const QByteArray pdf = PdfFixture::pdf(kPages, QSizeF(210, 297), QRectF(20, 20, 50, 30));
    const QJsonObject options{{QStringLiteral("printer"), kQueue},
                              {QStringLiteral("mWidth"), 210},
                              {QStringLiteral("mHeight"), 297}};
    return frame({{QStringLiteral("cmd"), QStringLiteral("printBase64")},
                  {QStringLiteral("data"), QString::fromLatin1(pdf.toBase64())},
                  {QStringLiteral("pageOptions"), options}});
}

// A service manager stops with SIGTERM, Ctrl+C in a terminal with SIGINT, closing that terminal
// with SIGHUP.
void addStopSignalRows()
{
    QTest::addColumn<int>("signal");

    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
}

} // namespace

void TestStopSignal::initTestCase()
{
    QVERIFY(m_cups.start({kQueue}));
    QVERIFY(m_http.start());
    // A page that waits for this image stays in conversion until the service stops.
    m_http.serve(QStringLiteral("/held.png"), HttpServer::heldImage());
}

void TestStopSignal::stopsLikeExit_data()
{
    addStopSignalRows();
}

void TestStopSignal::stopsLikeExit()
{
    QFETCH(int, signal);

    ServiceProcess service;
    service.setEnvironment(m_cups.environment());
    QVERIFY2(service.start(), qPrintable(service.log()));
    WsClient client;
    QVERIFY(client.open(service.port()));

    // The web engine has run a page before the signal comes.
    client.send(html2PdfFrame(QStringLiteral("<p>first</p>")));
    QCOMPARE(client.nextJson(kTimeoutMs).value(QStringLiteral("message")).toString(),
             QStringLiteral("convert success"));

    const int printed = m_cups.jobs(kQueue).size();
    client.send(printBase64Frame());
    QCOMPARE(client.nextJson(kTimeoutMs).value(QStringLiteral("message")).toString(),
             QStringLiteral("print success"));
    // One conversion in flight and three queued when the signal comes, each with its job file.
    const int heldBefore = m_http.requests(QStringLiteral("/held.png"));
    client.send(html2PdfFrame(QStringLiteral("<img src=\"%1\">")
                                  .arg(m_http.url(QStringLiteral("/held.png")).toString())));
    for (int i = 0; i < 3; ++i)
        client.send(html2PdfFrame(QStringLiteral("<p>queued %1</p>").arg(i)));
    QVERIFY(m_http.waitForRequests(QStringLiteral("/held.png"), heldBefore + 1, kTimeoutMs));
    QVERIFY(service.waitForCount(QStringLiteral("WSHandler::html2Pdf"), 5));
    QVERIFY(service.jobFiles().size() >= 4);

    const bool guarded = service.holdsGuard();
    service.sendSignal(signal);
    QVERIFY2(service.waitForExit(kTimeoutMs), qPrintable(service.log()));
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.exitCode(), 0);
    QVERIFY(service.log().contains(QStringLiteral("MainWindow destorying")));

    // The job that was answered "print success" came out whole.
    const QList<PrintedJob> jobs = m_cups.waitForJobs(kQueue, printed + 1, kTimeoutMs);
    QVERIFY2(jobs.size() == printed + 1, qPrintable(m_cups.errorLog()));
    QCOMPARE(PdfCheck::pageCount(jobs.last().file), kPages);
    // No job file, no spool file and no guard.
    const QStringList left = service.filesLeft(guarded);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));

    // The next start runs as ever.
    QVERIFY2(service.start(), qPrintable(service.log()));
    WsClient again;
    QVERIFY(again.open(service.port()));
    again.send(QStringLiteral("ping"));
    QCOMPARE(again.next(), QStringLiteral("pong"));
}

void TestStopSignal::repeatedSignalDoesNotCutTheStopShort_data()
{
    addStopSignalRows();
}

// A stop that a service manager or an impatient user asks for again and again, up to the last
// moment of the process: the stop still ends the way a single signal ends it.
void TestStopSignal::repeatedSignalDoesNotCutTheStopShort()
{
    QFETCH(int, signal);
    constexpr int rounds = 3;
    constexpr int repeatMs = 2;

    for (int round = 0; round < rounds; ++round) {
        ServiceProcess service;
        service.setEnvironment(m_cups.environment());
        QVERIFY2(service.start(), qPrintable(service.log()));
        const qint64 pid = service.pid();
        const GuardObjects::Ids guard = GuardObjects::ids(service.tempDir());
        QVERIFY2(guard.segment != -1 && guard.semaphore != -1,
                 qPrintable(service.tempFiles().join(QLatin1Char(' '))));
        // Answered by the event loop, which runs only once the signals are watched.
        WsClient client;
        QVERIFY(client.open(service.port()));
        client.send(QStringLiteral("ping"));
        QCOMPARE(client.next(), QStringLiteral("pong"));

        QDeadlineTimer deadline(kTimeoutMs);
        while (service.isRunning() && !deadline.hasExpired()) {
            service.sendSignal(signal);
            QThread::msleep(repeatMs);
            QCoreApplication::processEvents();
        }
        QVERIFY(service.waitForExit());
        QVERIFY2(service.exitStatus() == QProcess::NormalExit,
                 qPrintable(service.log().right(1000)));
        QCOMPARE(service.exitCode(), 0);
        QVERIFY2(service.tempFiles().isEmpty(),
                 qPrintable(service.tempFiles().join(QLatin1Char(' '))));
        const QStringList left = GuardObjects::leftBy(pid, guard);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QStringLiteral(", "))));
    }
}

QTEST_GUILESS_MAIN(TestStopSignal)

#include "tst_stopsignal.moc"
