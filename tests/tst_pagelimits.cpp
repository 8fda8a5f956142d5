#include "CupsServer.h"
#include "PdfCheck.h"
#include "PdfFixture.h"
#include "ServiceProcess.h"
#include "WsClient.h"

#include "printing/RenderWatchdog.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPrinter>
#include <QTest>
#include <QThread>

namespace {

const QString kQueue = QStringLiteral("tsp-limits");
const QString kOther = QStringLiteral("tsp-limits-other");
constexpr int kTimeoutMs = 30000;
// Forty A4 pages at 720 dpi on a busy machine.
constexpr int kLongJobTimeoutMs = 300000;
// From the page time limit running out to the job's failure in the log, on a busy machine.
constexpr int kAbortSlackMs = 30000;

const QSizeF kA4(210, 297);
// Almost the whole page: its edges show where the page landed and how big.
const QRectF kFrame(5, 5, 200, 287);
const QSizeF kSmall(40, 60);
const QRectF kMark(5, 5, 10, 8);
// A node listed ten times on each of five levels: 100,000 pages.
const PageTreeChain kSharedTree{5, 10, true, false};
// Far more marks than any machine draws within the page time limit.
constexpr int kDoublings = 30;

// The reason follows the fixed text: in the log as a separate item, in the box right after it.
const QString kRenderFailureLog = QStringLiteral("cannot render page:  ");
const QString kRenderFailureBox = QStringLiteral("message box: \"error\" \"cannot render page: ");
const QString kMalformedTree = QStringLiteral("malformed page tree");
const QString kTooSlow = QStringLiteral("page took too long to render");

QString printBase64Frame(const QByteArray &document, const QString &printer, const QSizeF &paper)
{
    const QJsonObject options{{QStringLiteral("printer"), printer},
                              {QStringLiteral("copies"), 1},
                              {QStringLiteral("mWidth"), paper.width()},
                              {QStringLiteral("mHeight"), paper.height()}};
    return QString::fromUtf8(
        QJsonDocument(
            QJsonObject{{QStringLiteral("cmd"), QStringLiteral("printBase64")},
                        {QStringLiteral("data"), QString::fromLatin1(document.toBase64())},
                        {QStringLiteral("pageOptions"), options}})
            .toJson(QJsonDocument::Compact));
}

QString describe(const QRectF &mm)
{
    QString text;
    QDebug(&text).nospace() << mm << " mm";
    return text;
}

bool near(const QRectF &actual, const QRectF &expected, double tolerance)
{
    return qAbs(actual.left() - expected.left()) <= tolerance &&
           qAbs(actual.top() - expected.top()) <= tolerance &&
           qAbs(actual.right() - expected.right()) <= tolerance &&
           qAbs(actual.bottom() - expected.bottom()) <= tolerance;
}

} // namespace

Q_DECLARE_METATYPE(PageTreeChain)

class TestPageLimits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void laterPageFillsThePaper();
    void longJobKeepsPageSize();
    void pageTrees_data();
    void pageTrees();
    void sharedTreesLeaveOthersPrinting();
    void slowPageIsGivenUp();

private:
    // Sends the document and expects "print success".
    bool print(WsClient &client, const QByteArray &document, const QString &printer,
               const QSizeF &paper);
    // The job that landed in the queue after the `before` jobs it held, or an empty one.
    PrintedJob landedJob(const QString &queue, int before, int timeoutMs = kTimeoutMs);
    QString logTail() { return m_service.log().right(3000); }

    CupsServer m_cups;
    ServiceProcess m_service;
    WsClient m_client;
};

void TestPageLimits::initTestCase()
{
    QVERIFY(m_cups.start({kQueue, kOther}));
    m_service.setEnvironment(m_cups.environment());
    QVERIFY2(m_service.start(), qPrintable(m_service.log()));
    QVERIFY(m_client.open(m_service.port()));
}

void TestPageLimits::cleanup()
{
    // Every job lets go of its file once it is done with it.
    QVERIFY2(m_service.waitForNoJobFiles(kTimeoutMs),
             qPrintable(m_service.jobFiles().join(QLatin1Char(' '))));
}

void TestPageLimits::cleanupTestCase()
{
    m_client.close();
    m_service.stop();
}

bool TestPageLimits::print(WsClient &client, const QByteArray &document, const QString &printer,
                           const QSizeF &paper)
{
    client.send(printBase64Frame(document, printer, paper));
    return client.nextJson(kTimeoutMs).value(QStringLiteral("message")).toString() ==
           QStringLiteral("print success");
}

PrintedJob TestPageLimits::landedJob(const QString &queue, int before, int timeoutMs)
{
    const QList<PrintedJob> jobs = m_cups.waitForJobs(queue, before + 1, timeoutMs);
    return jobs.size() == before + 1 ? jobs.last() : PrintedJob();
}

void TestPageLimits::laterPageFillsThePaper()
{
    // A strip as high as the paper, drawn narrow; the A4 page after it still takes the paper.
    const QSizeF strip = QSizeF(100, 595) * (25.4 / 72);
    const int before = int(m_cups.jobs(kQueue).size());
    QVERIFY(print(m_client, PdfFixture::pdf({{strip, QRectF()}, {kA4, kFrame}}), kQueue, kA4));
    const PrintedJob job = landedJob(kQueue, before);
    QVERIFY2(!job.file.isEmpty(), qPrintable(logTail()));
    QCOMPARE(PdfCheck::pageCount(job.file), 2);
    const QRectF printed = PdfCheck::markMm(job.file, 2);
    QVERIFY2(near(printed, kFrame, 1.0), qPrintable(describe(printed)));
}

void TestPageLimits::longJobKeepsPageSize()
{
    constexpr int pages = 40;
    // Fine enough to tell a device pixel of the printer.
    constexpr int dpi = 300;
    const double devicePixelMm = 25.4 / QPrinter(QPrinter::ScreenResolution).resolution();
    const int before = int(m_cups.jobs(kQueue).size());
    QVERIFY(print(m_client, PdfFixture::pdf(pages, kA4, kFrame), kQueue, kA4));
    const PrintedJob job = landedJob(kQueue, before, kLongJobTimeoutMs);
    QVERIFY2(!job.file.isEmpty(), qPrintable(logTail()));
    QCOMPARE(PdfCheck::pageCount(job.file), pages);
    const QRectF first = PdfCheck::markMm(job.file, 1, dpi);
    const QRectF last = PdfCheck::markMm(job.file, pages, dpi);
    QVERIFY2(near(first, kFrame, 1.0), qPrintable(describe(first)));
    QVERIFY2(near(last, first, devicePixelMm),
             qPrintable(QStringLiteral("page %1 at %2, page 1 at %3")
                            .arg(pages)
                            .arg(describe(last), describe(first))));
}

void TestPageLimits::pageTrees_data()
{
    QTest::addColumn<PageTreeChain>("tree");
    QTest::addColumn<int>("sheets"); // 0: the job fails before anything is printed

    QTest::newRow("node shared on five levels") << kSharedTree << 0;
    // MuPDF walks down a node without a type that has kids as well.
    QTest::newRow("shared nodes without a type") << PageTreeChain{5, 10, false, false} << 0;
    QTest::newRow("node that lists the root") << PageTreeChain{2, 1, true, true} << 0;
    QTest::newRow("page listed twice") << PageTreeChain{1, 2, true, false} << 2;
    // Deeper than a walk by recursion would get on a thread's stack. The page sits at the top:
    // MuPDF's own look-up of a page more than eight levels down is not to be relied on.
    QTest::newRow("branch 100000 levels deep") << PageTreeChain{100000, 1, true, false, true} << 1;
}

void TestPageLimits::pageTrees()
{
    QFETCH(PageTreeChain, tree);
    QFETCH(int, sheets);

    const int before = m_cups.jobCount();
    const int queued = int(m_cups.jobs(kQueue).size());
    const qsizetype from = m_service.log().size();
    QVERIFY(print(m_client, PdfFixture::withPageTree(tree, kSmall, kMark), kQueue, kSmall));
    if (sheets == 0) {
        QVERIFY2(m_service.waitForLog(kRenderFailureLog + kMalformedTree, kTimeoutMs, from),
                 qPrintable(logTail()));
        QVERIFY(m_service.waitForLog(kRenderFailureBox + kMalformedTree, kTimeoutMs, from));
        QVERIFY(m_cups.noNewJobs(before, 500));
        return;
    }
    const PrintedJob job = landedJob(kQueue, queued);
    QVERIFY2(!job.file.isEmpty(), qPrintable(logTail()));
    QCOMPARE(PdfCheck::pageCount(job.file), sheets);
    for (int sheet = 1; sheet <= sheets; ++sheet) {
        const QRectF printed = PdfCheck::markMm(job.file, sheet);
        QVERIFY2(near(printed, kMark, 1.0),
                 qPrintable(QStringLiteral("sheet %1: %2").arg(sheet).arg(describe(printed))));
    }
}

void TestPageLimits::sharedTreesLeaveOthersPrinting()
{
    // As many as the service has print threads.
    const int requests = QThread::idealThreadCount();
    const int before = m_cups.jobCount();
    const int queued = int(m_cups.jobs(kOther).size());
    const qsizetype from = m_service.log().size();
    const QByteArray shared = PdfFixture::withPageTree(kSharedTree, kSmall, kMark);
    for (int i = 0; i < requests; ++i)
        QVERIFY(print(m_client, shared, kQueue, kSmall));

    WsClient other;
    QVERIFY(other.open(m_service.port()));
    QVERIFY(print(other, PdfFixture::pdf(1, kSmall, kMark), kOther, kSmall));
    const PrintedJob job = landedJob(kOther, queued);
    QVERIFY2(!job.file.isEmpty(), qPrintable(logTail()));
    QCOMPARE(PdfCheck::pageCount(job.file), 1);

    QVERIFY2(m_service.waitForCount(kRenderFailureBox + kMalformedTree, requests, kTimeoutMs),
             qPrintable(m_service.log().mid(from)));
    QVERIFY(m_cups.noNewJobs(before + 1, 500));
}

void TestPageLimits::slowPageIsGivenUp()
{
    const int limitMs = RenderWatchdog::pageTimeLimitMs;
    const int queued = int(m_cups.jobs(kQueue).size());
    const int others = int(m_cups.jobs(kOther).size());
    const qsizetype from = m_service.log().size();
    const QByteArray slow = PdfFixture::withDoublingForms(kDoublings, kSmall, kMark);
    // Started before the request, so that the page's time cannot have started before it.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(print(m_client, slow, kQueue, kSmall));

    // Another client's job prints while the slow page holds its thread.
    WsClient other;
    QVERIFY(other.open(m_service.port()));
    QVERIFY(print(other, PdfFixture::pdf(1, kSmall, kMark), kOther, kSmall));
    QVERIFY2(!landedJob(kOther, others).file.isEmpty(), qPrintable(logTail()));
    QVERIFY(!m_service.log().mid(from).contains(kTooSlow));

    QVERIFY2(m_service.waitForLog(kRenderFailureLog + kTooSlow, limitMs + kAbortSlackMs, from),
             qPrintable(logTail()));
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(elapsed >= limitMs, qPrintable(QString::number(elapsed)));
    QVERIFY(m_service.waitForLog(kRenderFailureBox + kTooSlow, kTimeoutMs, from));
    // The page before the slow one is printed.
    const PrintedJob job = landedJob(kQueue, queued);
    QVERIFY2(!job.file.isEmpty(), qPrintable(logTail()));
    QCOMPARE(PdfCheck::pageCount(job.file), 1);
    const QRectF printed = PdfCheck::markMm(job.file, 1);
    QVERIFY2(near(printed, kMark, 1.0), qPrintable(describe(printed)));
}

QTEST_MAIN(TestPageLimits)
#include "tst_pagelimits.moc"
