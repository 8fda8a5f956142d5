// HTML jobs ended while their PDF is being written: by the time limit (the main window in this
// process, with a short limit) and by a stop (the real binary). Neither may crash the service,
// answer a job twice or leave a job file behind, and the next job still converts.
#include "HttpServer.h"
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

QByteArray describe(const QJsonObject &reply)
{
    return QJsonDocument(reply).toJson(QJsonDocument::Compact).left(300);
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
    // When a job's write begins and how long it lasts, in ms from the job's start.
    struct WritePhase
    {
        qint64 start = 0;
        qint64 length = 0;
    };

    QString heavyHtml() const;
    WritePhase timeInProcess(WsClient &client);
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
    m_port = ServiceProcess::freePort();
    QVERIFY(ServiceProcess::setUpInProcess(m_tempDir.path(), m_port));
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

HtmlWrite::WritePhase HtmlWrite::timeInProcess(WsClient &client)
{
    if (!freshConverter(client))
        return {};
    const QString runLine = QStringLiteral("Html2PdfConverter run");
    const int runs = m_log->count(runLine);
    const int writes = m_log->count(writeLine);
    const int written = m_log->count(writtenLine);
    client.send(jobText(heavyHtml()));
    if (!converted(nextReply(client)))
        return {};
    const qint64 ran = m_log->timeOf(runLine, runs + 1);
    const qint64 began = m_log->timeOf(writeLine, writes + 1);
    return {began - ran, m_log->timeOf(writtenLine, written + 1) - began};
}

void HtmlWrite::limitDuringWriteFailsTheJobOnce()
{
    MainWindow window;
    WsClient client;
    QVERIFY(client.open(m_port));

    // The engine's processes start with the first job; of three timings after it, the middle one.
    QVERIFY(timeInProcess(client).length > 0);
    QList<WritePhase> timings;
    for (int i = 0; i < 3; ++i) {
        timings.append(timeInProcess(client));
        QVERIFY2(timings.last().length > 0, "the heavy page did not convert");
    }
    std::sort(timings.begin(), timings.end(), [](const WritePhase &a, const WritePhase &b) {
        return a.start + a.length < b.start + b.length;
    });
    const WritePhase phase = timings.at(1);
    qInfo("the write begins %lld ms after the job's start and lasts %lld ms", phase.start,
          phase.length);

    // From just before the write to just after it.
    constexpr int steps = 24;
    const qint64 first = qMax(phase.start - phase.length / 5, qint64(1));
    const qint64 last = phase.start + phase.length + phase.length / 5;
    const QString released = QStringLiteral("ConverterPage released after its print");
    const int releasedBefore = m_log->count(released);
    int failedWriting = 0;
    int convertedJobs = 0;
    for (int step = 0; step < steps; ++step) {
        const qint64 limit = first + (last - first) * step / (steps - 1);
        QVERIFY(freshConverter(client));
        Html2PdfConverter::setTimeLimit(milliseconds(limit));
        const int writes = m_log->count(writeLine);
        client.send(jobText(heavyHtml()));
        const QJsonObject reply = nextReply(client);
        Html2PdfConverter::setTimeLimit(defaultLimit);
        if (converted(reply)) {
            ++convertedJobs;
            continue;
        }
        QVERIFY2(failed(reply), describe(reply));
        if (m_log->count(writeLine) > writes)
            ++failedWriting;
    }
    qInfo("of %d jobs %d failed while writing, %d converted", steps, failedWriting, convertedJobs);
    // Else the sweep missed the write it is about.
    QVERIFY(failedWriting >= steps / 4);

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
             describe(next));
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
