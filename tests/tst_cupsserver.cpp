/*
 * Exercises the CupsServer helper: a private print scheduler with named queues, which Qt's
 * printing and the lp tool then use in place of the system's. initTestCase starts one shared
 * server with two queues, adds a third, and checks the environment it sets. The job tests count
 * the jobs on a queue before sending and wait for one more, so jobs from earlier rows do not
 * change the result. stopLeavesNoSchedulerBehind starts a second server inside a scope to check
 * stop, restart and the destructor.
 */
#include "CupsServer.h"
#include "PdfCheck.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QPdfWriter>
#include <QPrinter>
#include <QPrinterInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kAlpha = QStringLiteral("tsp-alpha");
const QString kBeta = QStringLiteral("tsp-beta");
const QString kGamma = QStringLiteral("tsp-gamma");
const QString kGammaDescription = QStringLiteral("Gamma, second floor");
constexpr int kJobTimeoutMs = 15000;

// Paints a filled box on each page, so every page has content.
void paintPages(QPagedPaintDevice *device, int pages)
{
    QPainter painter(device);
    for (int i = 0; i < pages; ++i) {
        if (i > 0)
            device->newPage();
        // The box moves 100 units to the right on each page, so page 3 starts at x = 300 and no
        // two pages are the same.
        painter.fillRect(QRect(100 * (i + 1), 100, 400, 400), Qt::black);
    }
}

QByteArray readAll(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Processes whose command line mentions `text`, found through /proc.
QStringList processesMentioning(const QString &text)
{
    QStringList found;
    // Only numeric entries in /proc are processes.
    const QStringList pids = QDir("/proc").entryList({"[0-9]*"}, QDir::Dirs);
    for (const QString &pid : pids) {
        QFile cmdline("/proc/" + pid + "/cmdline");
        // cmdline holds the arguments separated by NUL bytes; a byte search still finds text that
        // falls inside any one argument.
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(text.toUtf8()))
            found << pid;
    }
    return found;
}

} // namespace

class TestCupsServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void qtSeesExactlyThePrivateQueues();
    void lpJobLandsUnchanged_data();
    void lpJobLandsUnchanged();
    void qprinterJobLandsAsPdf();
    void stopLeavesNoSchedulerBehind();

private:
    CupsServer m_server;
    QTemporaryDir m_work;
};

void TestCupsServer::initTestCase()
{
    QVERIFY(m_work.isValid());
    // A PRINTER value that names no queue; the checks below require the server's start to clear it
    // from the process and from its environment.
    qputenv("PRINTER", "not-a-private-queue");

    QElapsedTimer timer;
    timer.start();
    QVERIFY(m_server.start({kAlpha, kBeta}));
    QVERIFY(m_server.addQueue(kGamma, kGammaDescription));
    qInfo("cupsd up with 3 queues in %lld ms", timer.elapsed());

    // Unix socket paths must fit in 108 bytes on Linux, so a longer address could not be reached.
    QVERIFY(m_server.serverAddress().size() < 108);
    // Starting the server points this process's own CUPS clients, Qt included, at the private
    // scheduler.
    QCOMPARE(qEnvironmentVariable("CUPS_SERVER"), m_server.serverAddress());
    QVERIFY(!qEnvironmentVariableIsSet("PRINTER"));
    QVERIFY(!m_server.environment().contains("PRINTER"));
}

void TestCupsServer::qtSeesExactlyThePrivateQueues()
{
    QStringList names = QPrinterInfo::availablePrinterNames();
    names.sort();
    QCOMPARE(names, QStringList({kAlpha, kBeta, kGamma}));
    // A default queue would swallow jobs sent to a null QPrinterInfo.
    QVERIFY(QPrinterInfo::defaultPrinterName().isEmpty());
    // The description given to addQueue must reach Qt unchanged.
    QCOMPARE(QPrinterInfo::printerInfo(kGamma).description(), kGammaDescription);
}

void TestCupsServer::lpJobLandsUnchanged_data()
{
    QTest::addColumn<QString>("queue");
    QTest::addColumn<int>("copies");
    QTest::addColumn<int>("pages");

    QTest::newRow("two copies of three pages") << kAlpha << 2 << 3;
    QTest::newRow("one page, other queue") << kBeta << 1 << 1;
    QTest::newRow("again on the first queue") << kAlpha << 5 << 2;
}

void TestCupsServer::lpJobLandsUnchanged()
{
    QFETCH(QString, queue);
    QFETCH(int, copies);
    QFETCH(int, pages);

    // Each row writes its own file, named after its data tag.
    const QString source =
        m_work.filePath(QStringLiteral("doc-%1.pdf").arg(QTest::currentDataTag()));
    {
        QPdfWriter writer(source);
        writer.setPageSize(QPageSize(QPageSize::A4));
        paintPages(&writer, pages);
    }
    QCOMPARE(PdfCheck::pageCount(source), pages);

    const QString title = QStringLiteral("lp %1").arg(QTest::currentDataTag());
    // Counting first lets waitForJobs wait for exactly one more job than the queue already had.
    const int before = m_server.jobs(queue).size();
    QStringList others;
    QList<int> othersBefore;
    // The other queues' counts are kept so that a job landing on the wrong queue also fails the
    // test.
    for (const QString &other : {kAlpha, kBeta, kGamma}) {
        if (other != queue) {
            others << other;
            othersBefore << m_server.jobs(other).size();
        }
    }

    QProcess lp;
    lp.setProcessEnvironment(m_server.environment());
    // -n asks for copies and -t sets the title; both are checked on the job that arrives.
    lp.start("lp", {"-d", queue, "-n", QString::number(copies), "-t", title, source});
    QVERIFY(lp.waitForFinished(10000));
    QVERIFY2(lp.exitCode() == 0, lp.readAllStandardError().constData());

    const QList<PrintedJob> landed = m_server.waitForJobs(queue, before + 1, kJobTimeoutMs);
    // Only the last 2000 characters of the scheduler's error log go into the failure message.
    QVERIFY2(landed.size() == before + 1, qPrintable(m_server.errorLog().right(2000)));
    const PrintedJob job = landed.last();
    QCOMPARE(job.copies, copies);
    QCOMPARE(job.title, title);
    // Copies are left to the device: the document holds each page once.
    QCOMPARE(readAll(job.file), readAll(source));
    QCOMPARE(PdfCheck::pageCount(job.file), pages);

    // The job must not have appeared on any other queue.
    for (int i = 0; i < others.size(); ++i)
        QCOMPARE(m_server.jobs(others[i]).size(), othersBefore[i]);
}

void TestCupsServer::qprinterJobLandsAsPdf()
{
    const QPrinterInfo info = QPrinterInfo::printerInfo(kGamma);
    QVERIFY(!info.isNull());
    const int before = m_server.jobs(kGamma).size();

    {
        // Scoped so that the printer and its job are finished before the wait starts.
        QPrinter printer(info, QPrinter::HighResolution);
        printer.setDocName("Qt report");
        printer.setCopyCount(3);
        printer.setPageSize(QPageSize(QPageSize::A5));
        QCOMPARE(printer.printerName(), kGamma);
        paintPages(&printer, 4);
    }

    const QList<PrintedJob> landed = m_server.waitForJobs(kGamma, before + 1, kJobTimeoutMs);
    QVERIFY2(landed.size() == before + 1, qPrintable(m_server.errorLog().right(2000)));
    const PrintedJob job = landed.last();
    qInfo("Qt job options: %s", qPrintable(job.options));
    QCOMPARE(job.title, QStringLiteral("Qt report"));
    QCOMPARE(job.copies, 3);
    QVERIFY(readAll(job.file).startsWith("%PDF-"));
    QCOMPARE(PdfCheck::pageCount(job.file), 4);
    const QList<QSizeF> sizes = PdfCheck::pageSizes(job.file);
    QCOMPARE(sizes.size(), 4);
    // A5 is about 419.5 by 595.3 points; each page must match within one point.
    const QSizeF a5 = QPageSize(QPageSize::A5).size(QPageSize::Point);
    for (const QSizeF &size : sizes) {
        QVERIFY2(qAbs(size.width() - a5.width()) < 1 && qAbs(size.height() - a5.height()) < 1,
                 qPrintable(QStringLiteral("%1 x %2 pt").arg(size.width()).arg(size.height())));
    }
}

void TestCupsServer::stopLeavesNoSchedulerBehind()
{
    QString dir;
    {
        CupsServer other;
        // A second, separate server, with its own socket, running alongside the shared one.
        QVERIFY(other.start({"solo"}));
        QVERIFY(other.serverAddress() != m_server.serverAddress());
        // The socket's directory is unique to this server, so processes naming it belong to this
        // scheduler.
        dir = QFileInfo(other.serverAddress()).path();
        QVERIFY(!processesMentioning(dir).isEmpty());
        other.stop();
        // After stop, no process may still name the directory, and the directory itself must be
        // gone.
        QVERIFY(processesMentioning(dir).isEmpty());
        QVERIFY(!QFileInfo::exists(dir));
        // Back to the server this process was using before.
        QCOMPARE(qEnvironmentVariable("CUPS_SERVER"), m_server.serverAddress());

        // Restartable, and the destructor stops it too.
        QVERIFY(other.start());
        // The restarted server gets a new directory, and that one is checked after the destructor
        // has run.
        dir = QFileInfo(other.serverAddress()).path();
    }
    QVERIFY(processesMentioning(dir).isEmpty());
    QVERIFY(!QFileInfo::exists(dir));
    // The destructor too hands CUPS_SERVER back to the shared server.
    QCOMPARE(qEnvironmentVariable("CUPS_SERVER"), m_server.serverAddress());
}

QTEST_MAIN(TestCupsServer)

#include "tst_cupsserver.moc"
