// Print jobs that come to nothing after the client was answered: the local user is told why,
// nothing damaged reaches a queue, nothing stays behind, and the next job prints.
#include "CupsServer.h"
#include "PdfCheck.h"
#include "PdfFixture.h"
#include "ServiceProcess.h"
#include "WsClient.h"

#include "printing/PrinterDocument.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>
#include <QTest>

#include <algorithm>

namespace {

const QString kQueue = QStringLiteral("tsp-fail");
constexpr int kTimeoutMs = 30000;
const QSizeF kTall(40, 60);
const QRectF kMark(5, 5, 10, 8);
// CUPS takes up to this many copies of a job by default.
constexpr int kMaxCopies = 9999;
// Room for small jobs, not for the printer's document of three A4 pages at 720 dpi.
constexpr qint64 kSmallTempDir = 1024 * 1024;
const QString kPrinted = QStringLiteral("PrintService printed");
const QString kRefused = QStringLiteral("the printer refused the job: ");
const QString kUnwritable = QStringLiteral("cannot write the print document: ");
const QString kUnopened = QStringLiteral("cannot open document: ");

QJsonObject pageOptions(int copies = 1, const QSizeF &mm = kTall)
{
    return {{QStringLiteral("printer"), kQueue},
            {QStringLiteral("copies"), copies},
            {QStringLiteral("mWidth"), mm.width()},
            {QStringLiteral("mHeight"), mm.height()}};
}

QString frame(const QJsonObject &request)
{
    return QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
}

QString printBase64(const QByteArray &document, const QJsonObject &options)
{
    return frame({{QStringLiteral("cmd"), QStringLiteral("printBase64")},
                  {QStringLiteral("data"), QString::fromLatin1(document.toBase64())},
                  {QStringLiteral("pageOptions"), options}});
}

QJsonObject printSuccess(const QString &cmd)
{
    return {{QStringLiteral("cmd"), cmd},
            {QStringLiteral("code"), 1000},
            {QStringLiteral("message"), QStringLiteral("print success")}};
}

QSizeF a4Mm()
{
    return QPageSize(QPageSize::A4).size(QPageSize::Millimeter);
}

// A line of the log that begins with `start` and holds `part`.
bool hasLine(const QString &log, const QString &start, const QString &part)
{
    const QStringList lines = log.split(QLatin1Char('\n'));
    return std::any_of(lines.cbegin(), lines.cend(), [&](const QString &line) {
        return line.startsWith(start) && line.contains(part);
    });
}

} // namespace

class TestPrintFailures : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void passwordProtectedDocuments_data();
    void passwordProtectedDocuments();
    void refusedJobs_data();
    void refusedJobs();
    void printHtmlRefused();
    void fullTempDir();
    void damagedDocumentIsNotWhole_data();
    void damagedDocumentIsNotWhole();

private:
    // A job that came to nothing: the client was told "print success" all the same, the failure
    // and its reason were logged and shown in a box, "PrintService printed" was not logged,
    // nothing reached the queue and nothing stayed in the temporary folder.
    void verifyFailed(ServiceProcess &service, WsClient &client, const QString &request,
                      const QString &cmd, const QString &failure, const QString &reason);
    // A one-page job of `copies` that lands whole, with its mark in place.
    void verifyPrints(ServiceProcess &service, WsClient &client, int copies = 1);

    CupsServer m_cups;
    ServiceProcess m_service;
    WsClient m_client;
};

void TestPrintFailures::initTestCase()
{
    QVERIFY(m_cups.start({kQueue}));
    m_service.setEnvironment(m_cups.environment());
    QVERIFY2(m_service.start(), qPrintable(m_service.log()));
    QVERIFY(m_client.open(m_service.port()));
}

void TestPrintFailures::cleanupTestCase()
{
    m_client.close();
    m_service.stop();
}

void TestPrintFailures::verifyFailed(ServiceProcess &service, WsClient &client,
                                     const QString &request, const QString &cmd,
                                     const QString &failure, const QString &reason)
{
    const qsizetype from = service.log().size();
    const int printed = int(service.log().count(kPrinted));
    const int landed = m_cups.jobCount();
    client.send(request);
    QCOMPARE(client.nextJson(kTimeoutMs), printSuccess(cmd));

    const QString box = QStringLiteral("message box: \"error\" \"") + failure;
    QVERIFY2(service.waitForLog(box, kTimeoutMs, from), qPrintable(service.log().mid(from)));
    const QString log = service.log().mid(from);
    QVERIFY2(hasLine(log, failure, reason), qPrintable(log));
    QVERIFY2(hasLine(log, box, reason), qPrintable(log));
    QVERIFY(m_cups.noNewJobs(landed, 1000));
    QCOMPARE(service.log().count(kPrinted), printed);
    QVERIFY2(QTest::qWaitFor(
                 [&service] {
                     return service.strayFiles().isEmpty();
                 },
                 kTimeoutMs),
             qPrintable(service.strayFiles().join(QLatin1Char(' '))));
}

void TestPrintFailures::verifyPrints(ServiceProcess &service, WsClient &client, int copies)
{
    const int before = int(m_cups.jobs(kQueue).size());
    client.send(printBase64(PdfFixture::pdf(1, kTall, kMark), pageOptions(copies)));
    QCOMPARE(client.nextJson(kTimeoutMs), printSuccess(QStringLiteral("printBase64")));
    const QList<PrintedJob> jobs = m_cups.waitForJobs(kQueue, before + 1, kTimeoutMs);
    QVERIFY2(jobs.size() == before + 1, qPrintable(service.log().right(3000)));
    const PrintedJob &job = jobs.last();
    QCOMPARE(job.copies, copies);
    QCOMPARE(PdfCheck::pageCount(job.file), 1);
    const QRectF mark = PdfCheck::markMm(job.file, 1);
    QVERIFY2(qAbs(mark.x() - kMark.x()) < 1 && qAbs(mark.y() - kMark.y()) < 1 &&
                 qAbs(mark.width() - kMark.width()) < 1 && qAbs(mark.height() - kMark.height()) < 1,
             qPrintable(QStringLiteral("mark at %1, %2").arg(mark.x()).arg(mark.y())));
    QVERIFY(service.waitForNoJobFiles(kTimeoutMs));
}

void TestPrintFailures::passwordProtectedDocuments_data()
{
    QTest::addColumn<QString>("userPassword");
    QTest::addColumn<bool>("prints");

    // MuPDF opens such a file but cannot decrypt a page of it: the pages would come out blank.
    QTest::newRow("user password") << QStringLiteral("secret") << false;
    // Restrictions only: no password is needed to open it.
    QTest::newRow("owner password only") << QString() << true;
}

void TestPrintFailures::passwordProtectedDocuments()
{
    QFETCH(QString, userPassword);
    QFETCH(bool, prints);

    const QByteArray document = PdfFixture::encrypted(PdfFixture::pdf(1, kTall, kMark),
                                                      userPassword, QStringLiteral("owner"));
    QVERIFY2(!document.isEmpty(), "mutool could not encrypt the fixture");
    if (prints) {
        const int before = int(m_cups.jobs(kQueue).size());
        m_client.send(printBase64(document, pageOptions()));
        QCOMPARE(m_client.nextJson(kTimeoutMs), printSuccess(QStringLiteral("printBase64")));
        const QList<PrintedJob> jobs = m_cups.waitForJobs(kQueue, before + 1, kTimeoutMs);
        QCOMPARE(jobs.size(), before + 1);
        QVERIFY(!PdfCheck::markMm(jobs.last().file, 1).isEmpty());
        QVERIFY(m_service.waitForNoJobFiles(kTimeoutMs));
        return;
    }
    verifyFailed(m_service, m_client, printBase64(document, pageOptions()),
                 QStringLiteral("printBase64"), kUnopened, QStringLiteral("password"));
}

void TestPrintFailures::refusedJobs_data()
{
    QTest::addColumn<bool>("rejecting");
    QTest::addColumn<int>("copies");
    QTest::addColumn<QString>("reason"); // part of what CUPS says
    QTest::addColumn<int>("nextCopies");

    // As an administrator leaves a queue under repair, then takes it back.
    QTest::newRow("queue not accepting jobs")
        << true << 1 << QStringLiteral("not accepting jobs") << 1;
    QTest::newRow("copies past the queue's limit")
        << false << kMaxCopies + 1 << QStringLiteral("copies") << kMaxCopies;
}

void TestPrintFailures::refusedJobs()
{
    QFETCH(bool, rejecting);
    QFETCH(int, copies);
    QFETCH(QString, reason);
    QFETCH(int, nextCopies);

    if (rejecting)
        QVERIFY(m_cups.setAccepting(kQueue, false));
    verifyFailed(m_service, m_client,
                 printBase64(PdfFixture::pdf(2, kTall, kMark), pageOptions(copies)),
                 QStringLiteral("printBase64"), kRefused, reason);
    if (rejecting)
        QVERIFY(m_cups.setAccepting(kQueue, true));
    if (QTest::currentTestFailed())
        return;
    verifyPrints(m_service, m_client, nextCopies);
}

void TestPrintFailures::printHtmlRefused()
{
    QJsonObject options = pageOptions();
    options.insert(QStringLiteral("pageSize"), QJsonObject{{QStringLiteral("width"), 40000},
                                                           {QStringLiteral("height"), 60000}});
    const QString request = frame({{QStringLiteral("cmd"), QStringLiteral("printHtml")},
                                   {QStringLiteral("html"), QStringLiteral("<p>refused</p>")},
                                   {QStringLiteral("pageOptions"), options}});
    QVERIFY(m_cups.setAccepting(kQueue, false));
    verifyFailed(m_service, m_client, request, QStringLiteral("printHtml"), kRefused,
                 QStringLiteral("not accepting jobs"));
    QVERIFY(m_cups.setAccepting(kQueue, true));
}

void TestPrintFailures::fullTempDir()
{
    ServiceProcess service;
    QVERIFY2(service.limitTempDir(kSmallTempDir), "cannot mount a tmpfs; this test needs root");
    service.setEnvironment(m_cups.environment());
    QVERIFY2(service.start(), qPrintable(service.log()));
    WsClient client;
    QVERIFY(client.open(service.port()));

    // The job's own file is a few KB; what goes to the printer is far more than the folder holds.
    const QByteArray document = PdfFixture::pdf(3, a4Mm(), QRectF(20, 20, 100, 50));
    QVERIFY(document.size() < kSmallTempDir / 16);
    verifyFailed(service, client, printBase64(document, pageOptions(1, a4Mm())),
                 QStringLiteral("printBase64"), kUnwritable,
                 QStringLiteral("No space left on device"));
    if (QTest::currentTestFailed())
        return;
    verifyPrints(service, client);
}

void TestPrintFailures::damagedDocumentIsNotWhole_data()
{
    // What goes, in thousandths of the file: from where, and how much (-1: all from there on).
    QTest::addColumn<qint64>("cutAt");
    QTest::addColumn<qint64>("cutLength");
    QTest::addColumn<bool>("whole");

    QTest::newRow("as written") << qint64(0) << qint64(0) << true;
    QTest::newRow("cut short") << qint64(500) << qint64(-1) << false;
    QTest::newRow("end of file mark missing") << qint64(1000) << qint64(-1) << false;
    // Writes failed while the disk was full and went on once it had room again.
    QTest::newRow("a block lost in the middle") << qint64(300) << qint64(100) << false;
}

void TestPrintFailures::damagedDocumentIsNotWhole()
{
    QFETCH(qint64, cutAt);
    QFETCH(qint64, cutLength);
    QFETCH(bool, whole);

    PrinterDocument document;
    QPrinter printer(QPrinterInfo::printerInfo(kQueue), QPrinter::ScreenResolution);
    QString reason;
    QVERIFY2(document.attach(printer, &reason), qPrintable(reason));
    {
        QPainter painter(&printer);
        for (int page = 0; page < 3; ++page) {
            if (page > 0)
                printer.newPage();
            painter.fillRect(QRect(10 * page, 10, 200, 300), Qt::black);
        }
        QVERIFY(painter.end());
    }
    QFile file(document.fileName());
    QVERIFY(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    // The last line holds the end of file mark.
    const qint64 at = cutAt == 1000 ? bytes.trimmed().size() - 2 : bytes.size() * cutAt / 1000;
    bytes.remove(at, cutLength < 0 ? bytes.size() - at : bytes.size() * cutLength / 1000);
    QVERIFY(file.resize(0) && file.write(bytes) == bytes.size());
    file.close();

    QCOMPARE(document.isWhole(&reason), whole);
    // Nothing says the disk was full: no reason is made up.
    QVERIFY2(reason.isEmpty(), qPrintable(reason));
}

QTEST_MAIN(TestPrintFailures)
#include "tst_printfailures.moc"
