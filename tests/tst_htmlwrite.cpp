// HTML jobs ended while their PDF is being written: by the time limit (the main window in this
// process, with a short limit) and by a stop (the real binary). Neither may crash the service,
// answer a job twice or leave a job file behind, and the next job still converts.
#include "HttpServer.h"
#include "InProcessWindow.h"
#include "LogCapture.h"
#include "ReplyPdf.h"
#include "ServiceProcess.h"
#include "WsClient.h"

#include "app/MainWindow.h"
#include "converter/Html2PdfConverter.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>

namespace {

using std::chrono::milliseconds;

constexpr int replyTimeoutMs = 30000;
constexpr milliseconds defaultLimit{30000};
constexpr int photos = 4;
constexpr int photoSide = 2000;
constexpr quint32 seed = 20240917;
const QString writeLine = QStringLiteral("Html2PdfConverter runJavaScript");
const QString writtenLine = QStringLiteral("currentTask#html2Pdf");
// The sweep's points across the write, and how many jobs it runs at most to see enough of them fail
// while writing.
constexpr int sweepPoints = 15;
constexpr int wantedWriteFailures = 24;
constexpr int maxSweptJobs = 96;

// Waits for the window in this process, which runs its web engine on this thread: QTest::qWaitFor
// pauses between rounds of events, and each pause would hold up every step of a job.
bool spinUntil(const std::function<bool()> &done, int timeoutMs = replyTimeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QTimer tick; // wakes the loop to look at the deadline
    tick.start(5);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

QJsonObject nextReply(WsClient &client)
{
    QString frame;
    spinUntil([&] {
        frame = client.next(0);
        return !frame.isNull();
    });
    return QJsonDocument::fromJson(frame.toUtf8()).object();
}

// A photo of noise: JPEG cannot compress it, and the PDF holds it as it is.
QByteArray noisePhoto(QRandomGenerator &random)
{
    QImage image(photoSide, photoSide, QImage::Format_RGB32);
    for (int y = 0; y < photoSide; ++y)
        random.fillRange(reinterpret_cast<quint32 *>(image.scanLine(y)), photoSide);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 100);
    return jpeg;
}

QString jobText(const QString &html, int width = 210000)
{
    const QJsonObject pageSize{{QStringLiteral("width"), width},
                               {QStringLiteral("height"), 297000}};
    const QJsonObject request{
        {QStringLiteral("cmd"), QStringLiteral("html2Pdf")},
        {QStringLiteral("html"), html},
        {QStringLiteral("pageOptions"), QJsonObject{{QStringLiteral("pageSize"), pageSize}}}};
    return QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
}

bool converted(const QJsonObject &reply)
{
    return reply.value(QStringLiteral("code")).toInt() == 1000 &&
           reply.value(QStringLiteral("message")).toString() == QLatin1String("convert success") &&
           ReplyPdf(reply).isPdf();
}

bool failed(const QJsonObject &reply)
{
    return reply.value(QStringLiteral("cmd")).toString() == QLatin1String("html2Pdf") &&
           reply.value(QStringLiteral("code")).toInt() == 2000 &&
           reply.value(QStringLiteral("message")).toString() ==
               QLatin1String("fail: convert failed");
}

// A job whose page is too small fails at once, so every job timed or swept here starts on a fresh
// converter, as a job after one that ran into the limit does.
bool freshConverter(WsClient &client)
{
    client.send(jobText(QStringLiteral("<p>tiny</p>"), 100));
    return failed(nextReply(client));
}

// Of the last three values: one job slowed down by the machine does not move the aim.
qint64 recentMedian(const QList<qint64> &values)
{
    QList<qint64> recent = values.mid(qMax(values.size() - 3, qsizetype(0)));
    std::sort(recent.begin(), recent.end());
    return recent.isEmpty() ? 0 : recent.at(recent.size() / 2);
}

} // namespace

class HtmlWrite : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void limitDuringWriteFailsTheJobOnce();
    void stopDuringWriteLeavesNothing_data();
    void stopDuringWriteLeavesNothing();

private:
    // A heavy job under a time limit, and where its write fell: when it began, in ms from the
    // job's start, and how long it lasted; -1 where the job did not get that far.
    struct HeavyJob
    {
        QJsonObject reply;
        qint64 writeStart = -1;
        qint64 writeLength = -1;
    };

    QString heavyHtml() const;
    HeavyJob runHeavyJob(WsClient &client, milliseconds limit);
    qint64 timeWriteOf(ServiceProcess &service, WsClient &client);

    std::unique_ptr<LogCapture> m_log; // made once the test framework has its own handler
    HttpServer m_http;
    QTemporaryDir m_tempDir;
    int m_port = 0;
    qint64 m_serviceWriteMs = 0; // the write of the heavy page in the real binary
};

void HtmlWrite::initTestCase()
{
    m_log = std::make_unique<LogCapture>();
    QVERIFY(m_http.start());
    QRandomGenerator random(seed);
    for (int i = 0; i < photos; ++i) {
        HttpServer::Route photo;
        photo.body = noisePhoto(random);
        photo.contentType = "image/jpeg";
        m_http.serve(QStringLiteral("/photo%1.jpg").arg(i), photo);
    }
    QVERIFY(m_tempDir.isValid());
    // Job files of the window in this process go to a folder of this test's own.
    QVERIFY(ServiceProcess::setUpInProcess(m_tempDir.path()));
}

void HtmlWrite::cleanupTestCase()
{
    Html2PdfConverter::setTimeLimit(defaultLimit);
    // Hands the log back to the test framework's handler while that is still in place.
    m_log.reset();
}

// A page of a photo each: a PDF of some 30 MB, whose write takes a while.
QString HtmlWrite::heavyHtml() const
{
    QString html = QStringLiteral("<p>heavy</p>");
    for (int i = 0; i < photos; ++i)
        html += QStringLiteral("<img src=\"%1\" style=\"display: block; width: 180mm; "
                               "break-after: page\">")
                    .arg(m_http.url(QStringLiteral("/photo%1.jpg").arg(i)).toString());
    return html;
}

HtmlWrite::HeavyJob HtmlWrite::runHeavyJob(WsClient &client, milliseconds limit)
{
    HeavyJob job;
    if (!freshConverter(client))
        return job;
    const QString runLine = QStringLiteral("Html2PdfConverter run");
    const int runs = m_log->count(runLine);
    const int writes = m_log->count(writeLine);
    const int written = m_log->count(writtenLine);
    Html2PdfConverter::setTimeLimit(limit);
    client.send(jobText(heavyHtml()));
    job.reply = nextReply(client);
    Html2PdfConverter::setTimeLimit(defaultLimit);

    const qint64 began = m_log->timeOf(writeLine, writes + 1);
    const qint64 ended = m_log->timeOf(writtenLine, written + 1);
    if (began >= 0)
        job.writeStart = began - m_log->timeOf(runLine, runs + 1);
    if (began >= 0 && ended >= 0)
        job.writeLength = ended - began;
    return job;
}

void HtmlWrite::limitDuringWriteFailsTheJobOnce()
{
    const auto window = InProcessWindow::make<MainWindow>(&m_port);
    QVERIFY(window);
    WsClient client;
    QVERIFY(client.open(m_port));

    // The engine's processes start with the first job; the three after it tell where the write
    // falls.
    QVERIFY(converted(runHeavyJob(client, defaultLimit).reply));
    QList<qint64> starts;
    QList<qint64> lengths;
    for (int i = 0; i < 3; ++i) {
        const HeavyJob job = runHeavyJob(client, defaultLimit);
        QVERIFY2(converted(job.reply) && job.writeLength > 0, "the heavy page did not convert");
        starts << job.writeStart;
        lengths << job.writeLength;
    }

    // Each job aims at a point from a fifth of the write before it to a fifth after it, where the
    // jobs just before found the write: it moves with the machine's load. Until enough of them
    // have run into the limit while writing, since the fault showed only after many such jobs.
    const QString released = QStringLiteral("ConverterPage released after its print");
    const int releasedBefore = m_log->count(released);
    int failedWriting = 0;
    int jobs = 0;
    for (; failedWriting < wantedWriteFailures && jobs < maxSweptJobs; ++jobs) {
        const double at = -0.2 + 1.4 * (jobs % sweepPoints) / (sweepPoints - 1);
        const qint64 limit = recentMedian(starts) + qint64(at * double(recentMedian(lengths)));
        const HeavyJob job = runHeavyJob(client, milliseconds(qMax(limit, qint64(1))));
        if (job.writeStart >= 0)
            starts << job.writeStart;
        if (converted(job.reply)) {
            lengths << job.writeLength;
            continue;
        }
        QVERIFY2(failed(job.reply), ReplyPdf::describe(job.reply));
        if (job.writeStart >= 0)
            ++failedWriting;
    }
    qInfo("of %d jobs %d ran into the limit while writing", jobs, failedWriting);
    // Else the sweep missed the write it is about.
    QVERIFY(failedWriting > 0);

    // Each page that failed while writing goes once its write is over; anything late would have
    // landed long before this.
    QVERIFY(spinUntil([&] {
        return m_log->count(released) >= releasedBefore + failedWriting;
    }));
    QTest::qWait(2000);
    QCOMPARE(ServiceProcess::inProcessJobFiles(), QStringList());
    QVERIFY(client.staysQuiet(0)); // one answer per job
    client.send(jobText(QStringLiteral("<p>after the sweep</p>")));
    const QJsonObject next = nextReply(client);
    QVERIFY2(converted(next) && ReplyPdf(next).text().contains(QStringLiteral("after the sweep")),
             ReplyPdf::describe(next));
    QVERIFY(ServiceProcess::waitForNoInProcessJobFiles(5000));
}

qint64 HtmlWrite::timeWriteOf(ServiceProcess &service, WsClient &client)
{
    const int writes = int(service.log().count(writeLine));
    const int written = int(service.log().count(writtenLine));
    client.send(jobText(heavyHtml()));
    if (!service.waitForCount(writeLine, writes + 1, replyTimeoutMs))
        return 0;
    QElapsedTimer clock;
    clock.start();
    if (!service.waitForCount(writtenLine, written + 1, replyTimeoutMs))
        return 0;
    const qint64 length = clock.elapsed();
    return converted(client.nextJson(replyTimeoutMs)) ? length : 0;
}

void HtmlWrite::stopDuringWriteLeavesNothing_data()
{
    QTest::addColumn<int>("percent");
    for (int percent = 0; percent <= 100; percent += 20)
        QTest::addRow("%d %% into the write", percent) << percent;
}

void HtmlWrite::stopDuringWriteLeavesNothing()
{
    QFETCH(int, percent);

    ServiceProcess service;
    QVERIFY2(service.start(), qPrintable(service.log()));
    WsClient client;
    QVERIFY(client.open(service.port()));
    // The engine's processes are up, and the write is timed in the real binary once.
    client.send(jobText(QStringLiteral("<p>warm</p>")));
    QVERIFY(converted(client.nextJson(replyTimeoutMs)));
    if (m_serviceWriteMs == 0)
        m_serviceWriteMs = timeWriteOf(service, client);
    QVERIFY2(m_serviceWriteMs > 0, "the heavy page did not convert");

    const int writes = int(service.log().count(writeLine));
    client.send(jobText(heavyHtml()));
    QVERIFY(service.waitForCount(writeLine, writes + 1, replyTimeoutMs));
    QTest::qWait(int(m_serviceWriteMs * percent / 100));
    const bool guarded = service.holdsGuard();
    service.sendSignal(SIGTERM);
    QVERIFY2(service.waitForExit(replyTimeoutMs), qPrintable(service.log().right(3000)));
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.exitCode(), 0);

    const QStringList left = service.filesLeft(guarded);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
}

QTEST_MAIN(HtmlWrite)
#include "tst_htmlwrite.moc"
