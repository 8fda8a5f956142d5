#include "CupsServer.h"
#include "LogCapture.h"
#include "PdfCheck.h"
#include "PdfFixture.h"
#include "ProcessInfo.h"
#include "ServiceProcess.h"

#include "printing/PrintService.h"

#include <QDir>
#include <QFile>
#include <QPageSize>
#include <QPointer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

extern "C" void *__libc_malloc(size_t size);

namespace {

const QString kQueue = QStringLiteral("tsp-print");
const QString kOther = QStringLiteral("tsp-other");
constexpr int kJobTimeoutMs = 30000;

// Fixture pages: white, with a black mark near the top-left corner.
const QSizeF kTall(40, 60);
const QSizeF kWide(60, 40);
const QSizeF kSquare(40, 40);
const QRectF kMark(5, 5, 10, 8);
// Far bigger than the raster a page may take at scale 10: drawn at a smaller scale.
const QSizeF kA0(841, 1189);
const QRectF kA0Mark(100, 150, 200, 100);
// Longer than a JPEG image holds at scale 10 (65,500 pixels, about 2.31 m).
const QSizeF kReceipt(80, 2400);
const QSizeF kLongReceipt(80, 3000);
constexpr int kMaxImageSide = 65500;
// A big page's job, its one raster included, stays below this.
constexpr qint64 kPeakLimitKiB = qint64(2) * 1024 * 1024;
// While not 0, every allocation of at least this many bytes fails.
std::atomic<size_t> failFromBytes{0};

struct JobOptions
{
    QString printer = kQueue;
    int copies = 1;
    int layout = 0;
    int top = 0;
    int bottom = 0;
    int left = 0;
    int right = 0;
    int mWidth = 40;
    int mHeight = 60;
};

JobOptions options(int layout, int mWidth = 40, int mHeight = 60)
{
    JobOptions o;
    o.layout = layout;
    o.mWidth = mWidth;
    o.mHeight = mHeight;
    return o;
}

JobOptions shifted(int left, int top, int mWidth = 40, int mHeight = 60)
{
    JobOptions o = options(0, mWidth, mHeight);
    o.left = left;
    o.top = top;
    return o;
}

QSizeF a4Mm()
{
    return QPageSize(QPageSize::A4).size(QPageSize::Millimeter);
}

QSizeF toMm(const QSizeF &points)
{
    return points * (25.4 / 72);
}

// Rasterised, JPEG-stored pages land within about a millimetre.
bool near(const QRectF &actual, const QRectF &expected, double tolerance = 1.0)
{
    return qAbs(actual.left() - expected.left()) <= tolerance &&
           qAbs(actual.top() - expected.top()) <= tolerance &&
           qAbs(actual.right() - expected.right()) <= tolerance &&
           qAbs(actual.bottom() - expected.bottom()) <= tolerance;
}

bool near(const QSizeF &actual, const QSizeF &expected, double tolerance = 0.5)
{
    return qAbs(actual.width() - expected.width()) <= tolerance &&
           qAbs(actual.height() - expected.height()) <= tolerance;
}

// A rectangle of a page as it lands on paper `scale` times the page's size, the page turned a
// quarter clockwise first when `turned`.
QRectF onPaper(const QRectF &mark, const QSizeF &page, double scale, bool turned = false)
{
    const QRectF placed =
        turned ? QRectF(page.height() - mark.bottom(), mark.x(), mark.height(), mark.width())
               : mark;
    return QRectF(placed.topLeft() * scale, placed.size() * scale);
}

// A bar along the long side of a page, from near its one end to near the other.
QRectF lengthwiseBar(const QSizeF &page)
{
    if (page.width() > page.height())
        return QRectF(page.width() / 100, page.height() / 4, page.width() * 0.98,
                      page.height() / 2);
    return QRectF(page.width() / 4, page.height() / 100, page.width() / 2, page.height() * 0.98);
}

QString describe(const QRectF &r)
{
    return QStringLiteral("(%1, %2, %3 x %4) mm")
        .arg(r.x(), 0, 'f', 2)
        .arg(r.y(), 0, 'f', 2)
        .arg(r.width(), 0, 'f', 2)
        .arg(r.height(), 0, 'f', 2);
}

} // namespace

// Every allocation of this process passes here, so that a test can make exactly the one big
// allocation it means fail, whatever other threads take meanwhile (a limit on the address space
// would count theirs too).
extern "C" void *malloc(size_t size) noexcept
{
    const size_t failFrom = failFromBytes.load(std::memory_order_relaxed);
    if (failFrom != 0 && size >= failFrom) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

Q_DECLARE_METATYPE(JobOptions)
Q_DECLARE_METATYPE(QList<FixturePage>)

class TestPrintTask : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pagesAndPageSize_data();
    void pagesAndPageSize();
    void turning_data();
    void turning();
    void offsets_data();
    void offsets();
    void copiesReachTheJob_data();
    void copiesReachTheJob();
    void printerNameMustMatchExactly_data();
    void printerNameMustMatchExactly();
    void unreadableDocument_data();
    void unreadableDocument();
    void pathOutsideAscii();
    void jobsRunSideBySide();
    void pageImageSize_data();
    void pageImageSize();
    void bigPagesAndRenderFailures_data();
    void bigPagesAndRenderFailures();

private:
    // An open temporary file holding the document, or null.
    static QTemporaryFile *jobFile(const QByteArray &pdf, const QString &fileTemplate = QString());
    // Hands the file to PrintService, which takes it over; PrintService's result.
    int submit(QTemporaryFile *file, const JobOptions &o);
    // Runs one job through PrintService and waits until the job has released its file, which
    // must then be gone from the disk.
    bool runJob(const QByteArray &pdf, const JobOptions &o,
                const QString &fileTemplate = QString());
    // The job that landed in the queue after the `before` jobs it held, or an empty one.
    PrintedJob landedJob(const QString &queue, int before);
    // A job is handed to CUPS before the task lets go of its file; give it time to land anyway.
    bool nothingLanded(int before) { return m_cups.noNewJobs(before, 500); }

    CupsServer m_cups;
    PrintService m_service;
};

void TestPrintTask::initTestCase()
{
    QVERIFY(m_cups.start({kQueue, kOther}));
}

QTemporaryFile *TestPrintTask::jobFile(const QByteArray &pdf, const QString &fileTemplate)
{
    auto *file = fileTemplate.isEmpty() ? new QTemporaryFile : new QTemporaryFile(fileTemplate);
    if (!file->open()) {
        delete file;
        return nullptr;
    }
    file->write(pdf);
    file->reset();
    return file;
}

int TestPrintTask::submit(QTemporaryFile *file, const JobOptions &o)
{
    return m_service.print(file, o.printer, o.copies, o.layout, o.top, o.bottom, o.left, o.right,
                           o.mWidth, o.mHeight);
}

bool TestPrintTask::runJob(const QByteArray &pdf, const JobOptions &o, const QString &fileTemplate)
{
    QTemporaryFile *file = jobFile(pdf, fileTemplate);
    if (!file)
        return false;
    const QString path = file->fileName();
    QPointer<QTemporaryFile> alive(file);
    if (submit(file, o) != 0)
        return false;
    return QTest::qWaitFor(
               [&alive] {
                   return alive.isNull();
               },
               kJobTimeoutMs) &&
           !QFile::exists(path);
}

PrintedJob TestPrintTask::landedJob(const QString &queue, int before)
{
    const QList<PrintedJob> jobs = m_cups.waitForJobs(queue, before + 1, kJobTimeoutMs);
    return jobs.size() == before + 1 ? jobs.last() : PrintedJob();
}

void TestPrintTask::pagesAndPageSize_data()
{
    QTest::addColumn<QList<FixturePage>>("pages");
    QTest::addColumn<JobOptions>("options");
    QTest::addColumn<QSizeF>("pageMm");
    QTest::addColumn<QList<QRectF>>("marks");

    const FixturePage tall{kTall, kMark};
    QTest::newRow("one page") << QList<FixturePage>{tall} << options(0) << kTall
                              << QList<QRectF>{kMark};
    QTest::newRow("three pages, breaks only between them")
        << QList<FixturePage>(3, tall) << options(0) << kTall << QList<QRectF>{kMark, kMark, kMark};
    // The printer's own size (A4) stays; the page is fitted into it.
    const QRectF onA4(5 * 4.95, 5 * 4.95, 10 * 4.95, 8 * 4.95);
    QTest::newRow("no size keeps the printer's")
        << QList<FixturePage>{tall} << options(0, 0, 0) << a4Mm() << QList<QRectF>{onA4};
    // Only the axis without a size keeps the printer's.
    QTest::newRow("no height keeps the printer's height")
        << QList<FixturePage>{tall} << options(0, 40, 0) << QSizeF(40, a4Mm().height())
        << QList<QRectF>{kMark};
    QTest::newRow("negative width keeps the printer's width")
        << QList<FixturePage>{tall} << options(0, -40, 60) << QSizeF(a4Mm().width(), 60)
        << QList<QRectF>{kMark};
    // Every page is fitted into the whole paper, whatever the page before it took.
    QTest::newRow("later page fits the whole paper")
        << QList<FixturePage>{{kSquare, kMark}, tall} << options(0) << kTall
        << QList<QRectF>{kMark, kMark};
    QTest::newRow("A4") << QList<FixturePage>{{a4Mm(), QRectF(100, 150, 20, 10)}}
                        << options(0, 210, 297) << a4Mm()
                        << QList<QRectF>{QRectF(100, 150, 20, 10)};
}

void TestPrintTask::pagesAndPageSize()
{
    QFETCH(QList<FixturePage>, pages);
    QFETCH(JobOptions, options);
    QFETCH(QSizeF, pageMm);
    QFETCH(QList<QRectF>, marks);

    LogCapture log;
    const int before = int(m_cups.jobs(kQueue).size());
    QVERIFY(runJob(PdfFixture::pdf(pages), options));
    QVERIFY(log.contains(QStringLiteral("PrintService printed")));
    const PrintedJob job = landedJob(kQueue, before);
    QVERIFY2(!job.file.isEmpty(), qPrintable(m_cups.errorLog().right(2000)));

    QCOMPARE(PdfCheck::pageCount(job.file), pages.size());
    const QList<QSizeF> sizes = PdfCheck::pageSizes(job.file);
    QCOMPARE(sizes.size(), pages.size());
    for (int i = 0; i < pages.size(); ++i) {
        QVERIFY2(near(toMm(sizes[i]), pageMm), qPrintable(QStringLiteral("page %1: %2 x %3 mm")
                                                              .arg(i + 1)
                                                              .arg(toMm(sizes[i]).width())
                                                              .arg(toMm(sizes[i]).height())));
        const QRectF mark = PdfCheck::markMm(job.file, i + 1);
        QVERIFY2(near(mark, marks[i]), qPrintable(QStringLiteral("page %1: mark at %2, expected %3")
                                                      .arg(i + 1)
                                                      .arg(describe(mark), describe(marks[i]))));
    }
}

void TestPrintTask::turning_data()
{
    QTest::addColumn<QSizeF>("page");
    QTest::addColumn<int>("layout");
    QTest::addColumn<QSizeF>("pageMm");
    QTest::addColumn<QRectF>("mark");

    // A page is turned by 90 degrees clockwise when its shape and the layout differ; the mark
    // then moves from the top-left to the top-right corner of the turned page.
    QTest::newRow("tall page, portrait") << kTall << 0 << kTall << kMark;
    QTest::newRow("tall page, landscape") << kTall << 1 << kWide << QRectF(60 - 13, 5, 8, 10);
    QTest::newRow("tall page, layout 2 is portrait") << kTall << 2 << kTall << kMark;
    QTest::newRow("wide page, portrait") << kWide << 0 << kTall << QRectF(40 - 13, 5, 8, 10);
    QTest::newRow("wide page, landscape") << kWide << 1 << kWide << kMark;
    QTest::newRow("square page, portrait") << kSquare << 0 << kTall << kMark;
    QTest::newRow("square page, landscape") << kSquare << 1 << kWide << QRectF(40 - 13, 5, 8, 10);
}

void TestPrintTask::turning()
{
    QFETCH(QSizeF, page);
    QFETCH(int, layout);
    QFETCH(QSizeF, pageMm);
    QFETCH(QRectF, mark);

    const int before = int(m_cups.jobs(kQueue).size());
    QVERIFY(runJob(PdfFixture::pdf(1, page, kMark), options(layout)));
    const PrintedJob job = landedJob(kQueue, before);
    QVERIFY(!job.file.isEmpty());
    const QList<QSizeF> sizes = PdfCheck::pageSizes(job.file);
    QCOMPARE(sizes.size(), 1);
    QVERIFY(near(toMm(sizes[0]), pageMm));
    const QRectF printed = PdfCheck::markMm(job.file, 1);
    QVERIFY2(near(printed, mark),
             qPrintable(
                 QStringLiteral("mark at %1, expected %2").arg(describe(printed), describe(mark))));
}

void TestPrintTask::offsets_data()
{
    QTest::addColumn<QSizeF>("page");
    QTest::addColumn<JobOptions>("options");
    QTest::addColumn<QRectF>("mark");

    QTest::newRow("left moves right") << kTall << shifted(4, 0) << kMark.translated(4, 0);
    QTest::newRow("top moves down") << kTall << shifted(0, 6) << kMark.translated(0, 6);
    QTest::newRow("negative values move left and up, cutting off")
        << kTall << shifted(-4, -6) << QRectF(1, 0, 10, 7);
    JobOptions ignored = options(0);
    ignored.bottom = 20;
    ignored.right = -20;
    QTest::newRow("bottom and right change nothing") << kTall << ignored << kMark;
    // The shift is a fraction of the drawn rectangle: a square page drawn 40 mm high on a page
    // of 60 mm moves by 6/60 of 40 mm.
    QTest::newRow("fraction of the drawn size")
        << kSquare << shifted(0, 6) << kMark.translated(0, 4);
    // With the printer's own size on an axis there is no shift on that axis.
    QTest::newRow("no width, no horizontal shift")
        << kTall << shifted(4, 6, 0, 60) << kMark.translated(0, 6);
    QTest::newRow("no sizes, no shift")
        << kTall << shifted(4, 6, 0, 0) << QRectF(5 * 4.95, 5 * 4.95, 10 * 4.95, 8 * 4.95);
}

void TestPrintTask::offsets()
{
    QFETCH(QSizeF, page);
    QFETCH(JobOptions, options);
    QFETCH(QRectF, mark);

    const int before = int(m_cups.jobs(kQueue).size());
    QVERIFY(runJob(PdfFixture::pdf(1, page, kMark), options));
    const PrintedJob job = landedJob(kQueue, before);
    QVERIFY(!job.file.isEmpty());
    const QRectF printed = PdfCheck::markMm(job.file, 1);
    QVERIFY2(near(printed, mark),
             qPrintable(
                 QStringLiteral("mark at %1, expected %2").arg(describe(printed), describe(mark))));
    // Nothing but the mark is even slightly dark: no band where the shift left the paper empty.
    const QRectF darkMm = PdfCheck::markMm(job.file, 1, 72, 250);
    QVERIFY2(near(darkMm, mark, 1.5), qPrintable(describe(darkMm)));
}

void TestPrintTask::copiesReachTheJob_data()
{
    QTest::addColumn<int>("copies");
    QTest::addColumn<int>("expected");

    QTest::newRow("one") << 1 << 1;
    QTest::newRow("three") << 3 << 3;
    // Qt refuses a count below one and keeps its default.
    QTest::newRow("zero") << 0 << 1;
}

void TestPrintTask::copiesReachTheJob()
{
    QFETCH(int, copies);
    QFETCH(int, expected);

    JobOptions o = options(0);
    o.copies = copies;
    const int before = int(m_cups.jobs(kQueue).size());
    QVERIFY(runJob(PdfFixture::pdf(2, kTall, kMark), o));
    const PrintedJob job = landedJob(kQueue, before);
    QVERIFY(!job.file.isEmpty());
    QCOMPARE(job.copies, expected);
    // Copies are the device's business: the document holds each page once.
    QCOMPARE(PdfCheck::pageCount(job.file), 2);
}

void TestPrintTask::printerNameMustMatchExactly_data()
{
    QTest::addColumn<QString>("printer");

    // CUPS itself takes queue names in any case: only our exact lookup stops these.
    QTest::newRow("other case") << kQueue.toUpper();
    QTest::newRow("trailing blank") << kQueue + QLatin1Char(' ');
    QTest::newRow("unknown") << QStringLiteral("no-such-printer");
    // A null printer info would print on the default queue.
    QTest::newRow("empty") << QString();
}

void TestPrintTask::printerNameMustMatchExactly()
{
    QFETCH(QString, printer);

    LogCapture log;
    JobOptions o = options(0);
    o.printer = printer;
    const int before = m_cups.jobCount();
    QVERIFY(runJob(PdfFixture::pdf(1, kTall, kMark), o));
    const QString notFound = QStringLiteral("Printer  \"%1\"  not found.").arg(printer);
    QVERIFY2(log.contains(notFound), qPrintable(log.lines().join(QLatin1Char('\n'))));
    // Only logged: no box for the local user.
    QVERIFY(!log.contains(QStringLiteral("message box:")));
    QVERIFY(!log.contains(QStringLiteral("PrintService printed")));
    QVERIFY(nothingLanded(before));
}

void TestPrintTask::unreadableDocument_data()
{
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("not a PDF") << QByteArray("this is no document\n");
    QTest::newRow("empty") << QByteArray();
}

void TestPrintTask::unreadableDocument()
{
    QFETCH(QByteArray, bytes);

    LogCapture log;
    const int before = m_cups.jobCount();
    QVERIFY(runJob(bytes, options(0)));
    const QStringList lines = log.lines();
    QVERIFY2(std::any_of(lines.cbegin(), lines.cend(),
                         [](const QString &line) {
                             return line.startsWith(QStringLiteral("cannot open document: "));
                         }),
             qPrintable(lines.join(QLatin1Char('\n'))));
    // The box names MuPDF's reason after the fixed text.
    QVERIFY(log.contains(QStringLiteral("message box: \"error\" \"cannot open document: ")));
    QVERIFY(!log.contains(QStringLiteral("message box: \"error\" \"cannot open document: \"")));
    QVERIFY(nothingLanded(before));
}

void TestPrintTask::pathOutsideAscii()
{
    const QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tsp-drück-XXXXXX"));
    QVERIFY(dir.isValid());
    const int before = int(m_cups.jobs(kQueue).size());
    QVERIFY(runJob(PdfFixture::pdf(1, kTall, kMark), options(0),
                   dir.filePath(QStringLiteral("Ausdruck-äöü-XXXXXX"))));
    const PrintedJob job = landedJob(kQueue, before);
    QVERIFY(!job.file.isEmpty());
    QCOMPARE(PdfCheck::pageCount(job.file), 1);
}

void TestPrintTask::jobsRunSideBySide()
{
    // Each job has its own MuPDF context and printer; several run on the pool at once.
    const QHash<QString, int> before{{kQueue, int(m_cups.jobs(kQueue).size())},
                                     {kOther, int(m_cups.jobs(kOther).size())}};
    QList<QPointer<QTemporaryFile>> files;
    for (int i = 0; i < 4; ++i) {
        QTemporaryFile *file = jobFile(PdfFixture::pdf(i + 1, kTall, kMark));
        QVERIFY(file);
        files.append(file);
        JobOptions o = options(0);
        o.printer = i % 2 ? kOther : kQueue;
        o.copies = i + 1;
        QCOMPARE(submit(file, o), 0);
    }
    QVERIFY(QTest::qWaitFor(
        [&files] {
            return std::all_of(files.cbegin(), files.cend(), [](const auto &file) {
                return file.isNull();
            });
        },
        kJobTimeoutMs));
    QList<PrintedJob> jobs;
    for (const QString &queue : {kQueue, kOther}) {
        const QList<PrintedJob> landed =
            m_cups.waitForJobs(queue, before.value(queue) + 2, kJobTimeoutMs);
        QCOMPARE(landed.size(), before.value(queue) + 2);
        jobs += landed.mid(before.value(queue));
    }
    // Copies told the jobs apart: job i printed i + 1 pages i + 1 times.
    QList<int> pagesByCopies(5, 0);
    for (const PrintedJob &job : jobs)
        pagesByCopies[job.copies] = PdfCheck::pageCount(job.file);
    QCOMPARE(pagesByCopies, QList<int>({0, 1, 2, 3, 4}));
}

void TestPrintTask::pageImageSize_data()
{
    QTest::addColumn<QSizeF>("page");
    QTest::addColumn<JobOptions>("options");
    QTest::addColumn<QSize>("image");  // as the printer's document holds it
    QTest::addColumn<double>("slack"); // share of a side that whole pixels may take off as well

    // Scale 10, 595 x 842 pt.
    QTest::newRow("A4 page at 720 dpi")
        << a4Mm() << options(0, 210, 297) << QSize(5950, 8420) << 0.0;
    // The largest scale whose long side a JPEG holds.
    QTest::newRow("80 x 2400 mm receipt")
        << kReceipt << options(0, 80, 2400) << QSize(2186, kMaxImageSide) << 0.001;
    // On landscape paper, so that the image is not turned.
    QTest::newRow("5000000 x 1000 pt page")
        << toMm(QSizeF(5e6, 1000)) << options(1, 210, 297) << QSize(kMaxImageSide, 14) << 0.001;
}

void TestPrintTask::pageImageSize()
{
    QFETCH(QSizeF, page);
    QFETCH(JobOptions, options);
    QFETCH(QSize, image);
    QFETCH(double, slack);

    const int before = int(m_cups.jobs(kQueue).size());
    QVERIFY(runJob(PdfFixture::pdf(1, page, lengthwiseBar(page)), options));
    const PrintedJob job = landedJob(kQueue, before);
    QVERIFY(!job.file.isEmpty());
    const QList<QSize> sizes = PdfCheck::imageSizes(job.file);
    QCOMPARE(sizes.size(), 1);
    const QSize size = sizes.first();
    const QSize least = (QSizeF(image) * (1 - slack)).toSize();
    QVERIFY2(size.boundedTo(image) == size && size.expandedTo(least) == size,
             qPrintable(QStringLiteral("%1 x %2 pixels").arg(size.width()).arg(size.height())));
}

void TestPrintTask::bigPagesAndRenderFailures_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<JobOptions>("options");
    QTest::addColumn<int>("failFromMiB");     // allocations of this size fail; 0: none
    QTest::addColumn<QList<QRectF>>("marks"); // one per sheet printed, an empty one for blank
    QTest::addColumn<QString>("failure");     // what the box begins with; empty: printed

    const QString renderFailure = QStringLiteral("cannot render page: ");
    // The A0 page is wider for its height than A4: its width fills the paper.
    const double a0OnA4 = 210 / kA0.width();
    QTest::newRow("A0 page on A4 paper")
        << PdfFixture::pdf(1, kA0, kA0Mark) << options(0, 210, 297) << 0
        << QList<QRectF>{onPaper(kA0Mark, kA0, a0OnA4)} << QString();
    QTest::newRow("A0 page turned onto landscape A4")
        << PdfFixture::pdf(1, kA0, kA0Mark) << options(1, 210, 297) << 0
        << QList<QRectF>{onPaper(kA0Mark, kA0, a0OnA4, true)} << QString();
    // Longer than a JPEG image holds at scale 10: drawn at the resolution whose long side fits.
    const QRectF receiptBar = lengthwiseBar(kReceipt);
    QTest::newRow("80 x 2400 mm receipt")
        << PdfFixture::pdf(1, kReceipt, receiptBar) << options(0, 80, 2400) << 0
        << QList<QRectF>{receiptBar} << QString();
    QTest::newRow("80 x 3000 mm receipt")
        << PdfFixture::pdf(1, kLongReceipt, lengthwiseBar(kLongReceipt)) << options(0, 80, 3000)
        << 0 << QList<QRectF>{lengthwiseBar(kLongReceipt)} << QString();
    QTest::newRow("80 x 2400 mm receipt on A4 paper")
        << PdfFixture::pdf(1, kReceipt, receiptBar) << options(0, 210, 297) << 0
        << QList<QRectF>{onPaper(receiptBar, kReceipt, 297 / kReceipt.height())} << QString();
    // Far past the pixel coordinates MuPDF takes at scale 10. Drawn 2 mm high across the whole of
    // a landscape sheet twice as high, so that it shows at all.
    for (const double points : {5e6, 3e6}) {
        const QSizeF page = toMm(QSizeF(points, 1000));
        const int paperMm = qRound(page.width() * 2 / page.height());
        QTest::addRow("%.0f x 1000 pt page", points)
            << PdfFixture::pdf(1, page, lengthwiseBar(page)) << options(1, 4, paperMm) << 0
            << QList<QRectF>{onPaper(lengthwiseBar(page), page, paperMm / page.width())}
            << QString();
    }
    // Less than a pixel across at any scale whose image a JPEG holds.
    QTest::newRow("page too narrow for its length")
        << PdfFixture::pdf(1, toMm(QSizeF(1e8, 1))) << options(0, 210, 297) << 0
        << QList<QRectF>{QRectF()} << renderFailure + QStringLiteral("page size out of range");
    // MuPDF counts the pages and throws on the broken one itself.
    QTest::newRow("page 3 of 5 cannot be rendered")
        << PdfFixture::withBrokenPage(5, 3, kTall, kMark) << options(0) << 0
        << QList<QRectF>{kMark, kMark} << renderFailure;
    // Qt's printer job always holds a sheet once the painter has started.
    QTest::newRow("first page cannot be rendered")
        << PdfFixture::withBrokenPage(5, 1, kTall, kMark) << options(0) << 0
        << QList<QRectF>{QRectF()} << renderFailure;
    // The A0 page's raster is made (512 MiB, the most a page may take), its copy with four bytes
    // a pixel (683 MiB) is not.
    const QRectF a4Mark(100, 150, 20, 10);
    QTest::newRow("memory runs out on page 2")
        << PdfFixture::pdf({{a4Mm(), a4Mark}, {kA0, kA0Mark}}) << options(0, 210, 297) << 600
        << QList<QRectF>{a4Mark} << renderFailure + QStringLiteral("not enough memory");
}

void TestPrintTask::bigPagesAndRenderFailures()
{
    QFETCH(QByteArray, document);
    QFETCH(JobOptions, options);
    QFETCH(int, failFromMiB);
    QFETCH(QList<QRectF>, marks);
    QFETCH(QString, failure);

    LogCapture log;
    const int before = int(m_cups.jobs(kQueue).size());
    const qint64 self = QCoreApplication::applicationPid();
    ProcessInfo::resetPeak(self);
    {
        const auto lift = qScopeGuard([] {
            failFromBytes = 0;
        });
        failFromBytes = size_t(failFromMiB) * 1024 * 1024;
        QVERIFY(runJob(document, options));
    }
    const qint64 peak = ProcessInfo::statusKiB(self, "VmHWM");
    const PrintedJob job = landedJob(kQueue, before);
    QVERIFY(!job.file.isEmpty());
    QVERIFY2(peak < kPeakLimitKiB, qPrintable(QStringLiteral("peak %1 MiB").arg(peak / 1024)));

    const QString box = QStringLiteral("message box: \"error\" \"");
    QCOMPARE(log.contains(box + failure), !failure.isEmpty());
    // The box tells why.
    QVERIFY(!log.contains(box + QStringLiteral("cannot render page: \"")));
    QCOMPARE(log.contains(QStringLiteral("PrintService printed")), failure.isEmpty());
    QCOMPARE(PdfCheck::pageCount(job.file), marks.size());
    for (int i = 0; i < marks.size(); ++i) {
        const QRectF mark = PdfCheck::markMm(job.file, i + 1);
        QVERIFY2(marks[i].isEmpty() ? mark.isEmpty() : near(mark, marks[i]),
                 qPrintable(QStringLiteral("sheet %1: mark at %2, expected %3")
                                .arg(i + 1)
                                .arg(describe(mark), describe(marks[i]))));
    }
}

QTEST_MAIN(TestPrintTask)
#include "tst_printtask.moc"
