// HTML jobs through the real service: conversion results, queue order, failures, printing and
// clients that go away.
#include "CupsServer.h"
#include "HttpServer.h"
#include "PdfCheck.h"
#include "ReplyPdf.h"
#include "ServiceProcess.h"
#include "WsClient.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

namespace {

// How long each reply, log line or print job is waited for before the check fails; it matches the
// service's 30 s time limit, so a job left to run into that limit still gets its answer inside the
// wait.
constexpr int replyTimeoutMs = 30000;
// A job that fails at once is answered within this: a few seconds at most on a loaded machine,
// while a job that is not failed runs into the 30 s time limit.
constexpr int promptMs = 15000;
// The one queue the CUPS server is started with; printHtml jobs name it unless a row gives another
// printer, and its upper-case form is used to show that printer names are matched by letter case.
const QString printQueue = QStringLiteral("tsp-html");

// Builds the compact JSON frame a client sends. The pageOptions key is left out when the object is
// empty, so the rows without page options send no such key at all. For example, ("html2Pdf",
// "<p>x</p>", {}) gives {"cmd":"html2Pdf","html":"<p>x</p>"}.
QString jobText(const QString &cmd, const QString &html, const QJsonObject &pageOptions)
{
    QJsonObject request{{QStringLiteral("cmd"), cmd}, {QStringLiteral("html"), html}};
    if (!pageOptions.isEmpty())
        request.insert(QStringLiteral("pageOptions"), pageOptions);
    return QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
}

// Width and height go into the request as given; the size checks read 80000 as 80 mm, so the unit
// is a thousandth of a millimetre. By the test rows, layout 1 is landscape and 0, 2 and -1 come
// out portrait.
QJsonObject pageSize(double width, double height, int layout = 0)
{
    return {{QStringLiteral("printLayout"), layout},
            {QStringLiteral("pageSize"),
             QJsonObject{{QStringLiteral("width"), width}, {QStringLiteral("height"), height}}}};
}

// The options object is taken by value, so the caller's object keeps no printer key; the returned
// copy carries it.
QJsonObject onPrinter(QJsonObject options, const QString &printer = printQueue)
{
    options.insert(QStringLiteral("printer"), printer);
    return options;
}

// A page whose load takes the given time, so that later jobs queue up behind it.
QString slowHtml(const QString &marker, int ms)
{
    // The loop holds the page's script thread for the given time while the page loads, so its
    // conversion cannot finish sooner. The marker becomes the page text, which lets each reply be
    // matched to its job.
    return QStringLiteral("<p>%1</p><script>var t = Date.now(); while (Date.now() - t < %2) {}"
                          "</script>")
        .arg(marker)
        .arg(ms);
}

// The thresholds leave room for shading from the renderer: a #ff0000 block still counts as red
// even if a few levels off.
bool isRed(QRgb pixel)
{
    return qRed(pixel) > 200 && qGreen(pixel) < 60 && qBlue(pixel) < 60;
}

// A pixel counts as white when all three channels are above 230, which allows for light shading
// where no ink was drawn.
bool isWhite(QRgb pixel)
{
    return qRed(pixel) > 230 && qGreen(pixel) > 230 && qBlue(pixel) > 230;
}

} // namespace

// All tests share one CUPS server, one HTTP server, one service process and one client. Because
// the service log and the print queue grow across tests, each test counts log lines or jobs before
// it acts and compares against those counts afterwards.
class Html2PdfService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void pageSizeAndOrientation_data();
    void pageSizeAndOrientation();
    void pagesHaveNoMargins_data();
    void pagesHaveNoMargins();
    void injectedStyleSetsOneFontEverywhere();
    void textIsDrawn_data();
    void textIsDrawn();
    void jobsOfTwoClientsRunOneAtATimeInArrivalOrder();
    void failedConversionLeavesServiceReady_data();
    void failedConversionLeavesServiceReady();
    void pageThatNavigatesAwayIsAnsweredOnce_data();
    void pageThatNavigatesAwayIsAnsweredOnce();
    void printHtmlPrintsOnTheQueue();
    void printHtmlToMissingPrinterIsRefused_data();
    void printHtmlToMissingPrinterIsRefused();
    void jobsOfGoneClientAreFinishedQuietly();

private:
    QJsonObject convert(const QString &cmd, const QString &html, const QJsonObject &pageOptions);
    // Counts every occurrence of the text in the service's whole log so far, from all earlier
    // tests as well; callers compare it against a count they took first.
    int count(const QString &text) { return int(m_service.log().count(text)); }

    // Holds the print queue that the service prints to; the service finds it through the
    // environment this server provides.
    CupsServer m_cups;
    // Serves the pages and images a job's HTML loads, including the image held back until
    // release().
    HttpServer m_http;
    // The service under test. Its log is the record that the order and count checks read.
    ServiceProcess m_service;
    // The main client; each convert() call sends on it and reads its next frame.
    WsClient m_client;
};

void Html2PdfService::initTestCase()
{
    // CUPS is started first because the service is given its environment before it starts.
    QVERIFY(m_cups.start({printQueue}));
    QVERIFY(m_http.start());
    // A page that shows this image stays in conversion until the test releases it.
    m_http.serve(QStringLiteral("/held.png"), HttpServer::heldImage());
    m_service.setEnvironment(m_cups.environment());
    // If the service fails to start, its log is shown as the failure message.
    QVERIFY2(m_service.start(), qPrintable(m_service.log()));
    QVERIFY(m_client.open(m_service.port()));
}

void Html2PdfService::cleanupTestCase()
{
    m_client.close();
    m_service.stop();
    m_cups.stop();
}

// Relies on one reply per request with no frames left waiting on the client. Tests that could
// leave a stray frame check staysQuiet or drain the client afterwards, so later calls do not read
// an old reply.
QJsonObject Html2PdfService::convert(const QString &cmd, const QString &html,
                                     const QJsonObject &pageOptions)
{
    m_client.send(jobText(cmd, html, pageOptions));
    return m_client.nextJson(replyTimeoutMs);
}

void Html2PdfService::pageSizeAndOrientation_data()
{
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("height");
    QTest::addColumn<int>("layout");
    QTest::addColumn<QSizeF>("points");

    // One inch is 25.4 mm and 72 pt, so 80 mm gives 80 × 72 / 25.4 ≈ 226.8 pt.
    const auto pt = [](double mm) {
        return mm * 72 / 25.4;
    };
    QTest::newRow("custom portrait") << 80000.0 << 120000.0 << 0 << QSizeF(pt(80), pt(120));
    // The same 80 × 120 mm size with layout 1 is expected as 120 × 80 mm, with width and height
    // swapped.
    QTest::newRow("custom landscape") << 80000.0 << 120000.0 << 1 << QSizeF(pt(120), pt(80));
    QTest::newRow("A4, layout 2 is portrait")
        << 210000.0 << 297000.0 << 2 << QSizeF(pt(210), pt(297));
    QTest::newRow("A5 landscape") << 148000.0 << 210000.0 << 1 << QSizeF(pt(210), pt(148));
    // 100000.9 is 100.0009 mm, about 0.003 pt more than pt(100), which is well inside the
    // one-point allowance.
    QTest::newRow("fractions, layout -1 is portrait")
        << 100000.9 << 150000.7 << -1 << QSizeF(pt(100), pt(150));
}

void Html2PdfService::pageSizeAndOrientation()
{
    QFETCH(double, width);
    QFETCH(double, height);
    QFETCH(int, layout);
    QFETCH(QSizeF, points);

    const QJsonObject reply =
        convert(QStringLiteral("html2Pdf"), QStringLiteral("<h1>Page size</h1>"),
                pageSize(width, height, layout));
    QCOMPARE(reply.value(QStringLiteral("cmd")).toString(), QStringLiteral("html2Pdf"));
    QCOMPARE(reply.value(QStringLiteral("code")).toInt(), 1000);
    QCOMPARE(reply.value(QStringLiteral("message")).toString(), QStringLiteral("convert success"));
    const ReplyPdf pdf(reply);
    // On failure, the first bytes of the reply's data are shown, so a non-PDF answer can be seen.
    QVERIFY2(pdf.isPdf(), pdf.head().constData());
    QVERIFY(pdf.text().contains(QStringLiteral("Page size")));

    // The engine lays pages out in device units: allow a point.
    const QSizeF size = PdfCheck::pageSizes(pdf.path()).value(0);
    QVERIFY2(qAbs(size.width() - points.width()) < 1.0 &&
                 qAbs(size.height() - points.height()) < 1.0,
             qPrintable(QStringLiteral("%1 x %2 pt").arg(size.width()).arg(size.height())));
}

void Html2PdfService::pagesHaveNoMargins_data()
{
    QTest::addColumn<int>("layout");
    QTest::newRow("portrait") << 0;
    QTest::newRow("landscape") << 1;
}

void Html2PdfService::pagesHaveNoMargins()
{
    QFETCH(int, layout);

    // The block is as wide as the body; only a page without margins and a body without its
    // default margin let it touch the left, top and right edges.
    const QString html = QStringLiteral(
        "<div style=\"background: #ff0000; width: 100%; height: 30mm\"></div><p>below</p>");
    const QJsonObject reply =
        convert(QStringLiteral("html2Pdf"), html, pageSize(90000, 130000, layout));
    QCOMPARE(reply.value(QStringLiteral("code")).toInt(), 1000);

    const ReplyPdf pdf(reply);
    // Page 1 is rendered at 72 dpi, so one pixel is one point and the page's point size is also
    // its pixel size.
    const QImage page = PdfCheck::render(pdf.path(), 1, 72);
    QVERIFY(!page.isNull());
    // With layout 1 the rendered page must be wider than it is tall, and with layout 0 it must not
    // be.
    QCOMPARE(page.width() > page.height(), layout == 1);
    // The pixels that lie wholly on the page: a last column or row cut by the page edge is
    // drawn white.
    const QSizeF points = PdfCheck::pageSizes(pdf.path()).value(0);
    const int w = qMin(page.width(), int(points.width()));
    const int h = qMin(page.height(), int(points.height()));
    // The block is 30 mm, about 85 pt, high, so row 60 still lies inside it. Red at both ends of
    // row 0 and row 60 means no margin on the left, top or right.
    for (const QPoint &corner : {QPoint(0, 0), QPoint(w - 1, 0), QPoint(0, 60), QPoint(w - 1, 60)})
        QVERIFY2(isRed(page.pixel(corner)), qPrintable(QStringLiteral("%1,%2 is %3")
                                                           .arg(corner.x())
                                                           .arg(corner.y())
                                                           .arg(page.pixel(corner), 0, 16)));
    // The bottom corners are far below the block and the short paragraph, so any ink there would
    // mean the page content was placed in the wrong spot.
    QVERIFY(isWhite(page.pixel(0, h - 1)));
    QVERIFY(isWhite(page.pixel(w - 1, h - 1)));
}

void Html2PdfService::injectedStyleSetsOneFontEverywhere()
{
    // Without the injected rule these would come out in a sans-serif and a monospace font.
    const QString html = QStringLiteral(
        "<p style=\"font-family: sans-serif\">sans</p><code>mono</code><pre>pre</pre>");
    const QJsonObject reply = convert(QStringLiteral("html2Pdf"), html, pageSize(100000, 100000));
    QCOMPARE(reply.value(QStringLiteral("code")).toInt(), 1000);
    const QStringList fonts = PdfCheck::fonts(ReplyPdf(reply).path());
    // The PDF may name only one font; on failure every embedded font name is listed.
    QVERIFY2(fonts.size() == 1, qPrintable(fonts.join(u',')));
}

void Html2PdfService::textIsDrawn_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("English") << QStringLiteral("Hello world, invoice");
    // Chinese receipts and invoices are much of what is printed: the machine needs a font that
    // holds their glyphs.
    QTest::newRow("Simplified Chinese") << QStringLiteral("你好世界，电子发票");
}

void Html2PdfService::textIsDrawn()
{
    QFETCH(QString, text);

    // At 24 px a line of these is some 60 mm wide; where no glyph is drawn the page stays white.
    const QJsonObject reply = convert(
        QStringLiteral("html2Pdf"), QStringLiteral("<p style=\"font-size: 24px\">%1</p>").arg(text),
        pageSize(100000, 100000));
    QCOMPARE(reply.value(QStringLiteral("code")).toInt(), 1000);
    const ReplyPdf pdf(reply);
    QVERIFY(pdf.text().contains(text));
    // The checks read the result as the box of drawn marks on page 1, in millimetres, found at 150
    // dpi.
    const QRectF ink = PdfCheck::markMm(pdf.path(), 1, 150);
    // More than 30 mm wide and 3 mm high, about half of the expected 60 mm line, shows the glyphs
    // were drawn and not left blank or as a thin line.
    QVERIFY2(ink.width() > 30 && ink.height() > 3,
             qPrintable(QStringLiteral("%1 x %2 mm").arg(ink.width()).arg(ink.height())));
}

void Html2PdfService::jobsOfTwoClientsRunOneAtATimeInArrivalOrder()
{
    WsClient second;
    QVERIFY(second.open(m_service.port()));
    QStringList replies; // markers in the order the replies arrive, over both clients
    // The lambdas below write into the local list of replies. Using this object as their context
    // disconnects them when the test returns, before that list goes out of scope.
    QObject listening;
    for (WsClient *client : {&m_client, &second}) {
        connect(&client->socket(), &QWebSocket::textMessageReceived, &listening,
                [&replies](const QString &frame) {
                    // The marker is taken from the PDF's text. When there is none, as with a
                    // failure reply, the whole frame is recorded instead, so the comparison shows
                    // what arrived.
                    const QString text =
                        ReplyPdf(QJsonDocument::fromJson(frame.toUtf8()).object()).text();
                    const auto match = QRegularExpression(QStringLiteral("job-\\w+")).match(text);
                    replies.append(match.hasMatch() ? match.captured() : frame);
                });
    }

    // Log lines before this point belong to earlier tests; the step check below reads only what
    // follows.
    const int logStart = int(m_service.log().size());
    const QString queued = QStringLiteral("WSHandler::html2Pdf -> ");
    const QList<std::pair<WsClient *, QString>> jobs{{&m_client, QStringLiteral("job-A1")},
                                                     {&second, QStringLiteral("job-B1")},
                                                     {&m_client, QStringLiteral("job-A2")},
                                                     {&second, QStringLiteral("job-B2")}};
    // Starts from the current count, so each wait below requires exactly one more queued line than
    // before.
    int queuedSoFar = count(queued);
    for (const auto &[client, marker] : jobs) {
        // Each job is in the queue before the next is sent, so the arrival order is known.
        client->send(
            jobText(QStringLiteral("html2Pdf"), slowHtml(marker, 300), pageSize(100000, 100000)));
        QVERIFY(m_service.waitForCount(queued, ++queuedSoFar, replyTimeoutMs));
    }

    QVERIFY(QTest::qWaitFor(
        [&] {
            return replies.size() == 4;
        },
        replyTimeoutMs));
    QCOMPARE(replies, QStringList({QStringLiteral("job-A1"), QStringLiteral("job-B1"),
                                   QStringLiteral("job-A2"), QStringLiteral("job-B2")}));
    // m_client has also stored these frames for itself. They are read off here so that later
    // convert() calls on it do not pick up a stale reply.
    while (!m_client.next(0).isNull()) { // the client's own copies of the frames
    }

    // A job is handed to the converter only after the previous one has been answered.
    const QString log = m_service.log().mid(logStart);
    QStringList steps;
    // A failed hand-off is matched too, so if one appears it breaks the alternating order instead
    // of going unnoticed.
    const QRegularExpression step(
        QStringLiteral("Html2PdfConverter run\\b|handleQueue# ok wakeOne|handleQueue# not ok"));
    for (auto it = step.globalMatch(log); it.hasNext();)
        steps.append(it.next().captured());
    // Four jobs give four run and four wakeOne steps, in the order run, ok, run, ok, and so on.
    QCOMPARE(steps.size(), 8);
    for (int i = 0; i < steps.size(); ++i)
        QCOMPARE(steps.at(i), i % 2 ? QStringLiteral("handleQueue# ok wakeOne")
                                    : QStringLiteral("Html2PdfConverter run"));
}

void Html2PdfService::failedConversionLeavesServiceReady_data()
{
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<QString>("html");
    QTest::addColumn<QJsonObject>("pageOptions");

    // Qt WebEngine refuses to load more than 2 MB through setHtml.
    const QString tooLarge = QStringLiteral("<p>%1</p>").arg(QString(3 * 1024 * 1024, u'x'));
    QTest::newRow("html2Pdf, page over 2 MB")
        << QStringLiteral("html2Pdf") << tooLarge << pageSize(100000, 100000);
    QTest::newRow("printHtml, page over 2 MB")
        << QStringLiteral("printHtml") << tooLarge << onPrinter(pageSize(100000, 100000));
    // Without a page size the engine would never report back.
    QTest::newRow("html2Pdf without page size")
        << QStringLiteral("html2Pdf") << QStringLiteral("<p>no size</p>") << QJsonObject();
    // 300 is 0.3 mm, less than one point (25.4 / 72 ≈ 0.353 mm).
    QTest::newRow("printHtml, page smaller than a point")
        << QStringLiteral("printHtml") << QStringLiteral("<p>tiny</p>")
        << onPrinter(pageSize(300, 100000));
}

void Html2PdfService::failedConversionLeavesServiceReady()
{
    QFETCH(QString, cmd);
    QFETCH(QString, html);
    QFETCH(QJsonObject, pageOptions);

    // The log line written when a converter is created; paired below with its destructor's line.
    const QString made = QStringLiteral("Html2PdfConverter inited");
    const QString released = QStringLiteral("Html2PdfConverter::~Html2PdfConverter()");
    const int madeBefore = count(made);
    const int releasedBefore = count(released);

    const QJsonObject failure = convert(cmd, html, pageOptions);
    QCOMPARE(failure.value(QStringLiteral("cmd")).toString(), cmd);
    QCOMPARE(failure.value(QStringLiteral("code")).toInt(), 2000);
    QCOMPARE(failure.value(QStringLiteral("message")).toString(),
             QStringLiteral("fail: convert failed"));
    // A failure reply carries no PDF data.
    QVERIFY(!failure.contains(QStringLiteral("data")));

    const QJsonObject next =
        convert(QStringLiteral("html2Pdf"), QStringLiteral("<p>after the failure</p>"),
                pageSize(100000, 100000));
    QCOMPARE(next.value(QStringLiteral("code")).toInt(), 1000);
    QVERIFY(ReplyPdf(next).text().contains(QStringLiteral("after the failure")));

    // The failed converter was replaced by one new converter and released once.
    QVERIFY(m_service.waitForCount(released, releasedBefore + 1, replyTimeoutMs));
    QVERIFY(m_client.staysQuiet(200));
    QCOMPARE(count(made), madeBefore + 1);
    QCOMPARE(count(released), releasedBefore + 1);
    // No job's temporary file is left behind by the failed job or the next one.
    QVERIFY(m_service.waitForNoJobFiles(replyTimeoutMs));
}

void Html2PdfService::pageThatNavigatesAwayIsAnsweredOnce_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<bool>("converts");

    // Nothing listens there; the page must not get that far anyway.
    const QString away = QStringLiteral("http://127.0.0.1:9/");
    // Once loaded, the page stays as it is. The scripts leave when the service restyles the page,
    // which it does only once it has seen the load end: a timer could fire before that.
    const QString onRestyle =
        QStringLiteral("<script>new MutationObserver(function () { %1; }).observe(document.head, "
                       "{childList: true});</script>");
    QTest::newRow("script, once loaded")
        << onRestyle.arg(QStringLiteral("location.href = '%1'").arg(away)) << true;
    QTest::newRow("refresh")
        << QStringLiteral("<meta http-equiv=\"refresh\" content=\"0; url=%1\">").arg(away) << true;
    QTest::newRow("reload") << onRestyle.arg(QStringLiteral("location.reload()")) << true;
    // Leaving while it loads ends its own load: the job fails at once.
    QTest::newRow("script, while loading")
        << QStringLiteral("<script>location.href = '%1';</script>").arg(away) << false;
    QTest::newRow("form, while loading") << QStringLiteral("<form action=\"%1\"></form><script>"
                                                           "document.forms[0].submit();</script>")
                                                .arg(away)
                                         << false;
}

void Html2PdfService::pageThatNavigatesAwayIsAnsweredOnce()
{
    QFETCH(QString, html);
    QFETCH(bool, converts);

    // Logged each time the converter's page blocks a navigation; a row must cause at least one.
    const QString refused = QStringLiteral("ConverterPage refused a navigation of the page");
    const int refusedBefore = count(refused);
    QElapsedTimer clock;
    clock.start();
    const QJsonObject reply =
        convert(QStringLiteral("html2Pdf"), QStringLiteral("<p>staying</p>") + html,
                pageSize(100000, 100000));
    if (converts) {
        QCOMPARE(reply.value(QStringLiteral("code")).toInt(), 1000);
        QVERIFY(ReplyPdf(reply).text().contains(QStringLiteral("staying")));
    } else {
        QCOMPARE(reply.value(QStringLiteral("message")).toString(),
                 QStringLiteral("fail: convert failed"));
        // A row that fails on its own must be answered well before the time limit, not by it.
        QVERIFY2(clock.elapsed() < promptMs, qPrintable(QString::number(clock.elapsed())));
    }
    QVERIFY(count(refused) > refusedBefore);
    // No second reply follows within 300 ms, so the job was answered only once.
    QVERIFY(m_client.staysQuiet(300));

    // The service still answers at once, wrote nothing to the finished job's path, and the
    // next job gets its own result.
    m_client.send(QStringLiteral("ping"));
    QCOMPARE(m_client.next(), QStringLiteral("pong"));
    // No job file remains, so nothing was written for the finished job after its reply.
    QCOMPARE(m_service.jobFiles(), QStringList());
    const QJsonObject next = convert(QStringLiteral("html2Pdf"), QStringLiteral("<p>next job</p>"),
                                     pageSize(100000, 100000));
    QCOMPARE(next.value(QStringLiteral("code")).toInt(), 1000);
    QVERIFY(ReplyPdf(next).text().contains(QStringLiteral("next job")));
    QVERIFY(m_client.staysQuiet(300));
}

void Html2PdfService::printHtmlPrintsOnTheQueue()
{
    QJsonObject options = onPrinter(pageSize(100000, 150000));
    // Two copies are asked for; the job on the queue must carry this count.
    options.insert(QStringLiteral("copies"), 2);
    // mWidth and mHeight give 100 × 150 mm, the same size as the page.
    options.insert(QStringLiteral("mWidth"), 100);
    options.insert(QStringLiteral("mHeight"), 150);
    const QString html =
        QStringLiteral("<div style=\"position: absolute; left: 20mm; top: 30mm; width: 40mm; "
                       "height: 20mm; background: #000000\"></div>");
    // The queue keeps jobs from earlier tests, so only the new one is checked.
    const int before = int(m_cups.jobs(printQueue).size());
    const QJsonObject reply = convert(QStringLiteral("printHtml"), html, options);
    QCOMPARE(reply.value(QStringLiteral("cmd")).toString(), QStringLiteral("printHtml"));
    QCOMPARE(reply.value(QStringLiteral("code")).toInt(), 1000);
    QCOMPARE(reply.value(QStringLiteral("message")).toString(), QStringLiteral("print success"));

    const QList<PrintedJob> jobs = m_cups.waitForJobs(printQueue, before + 1, replyTimeoutMs);
    // On failure, the last 3000 characters of the service log are shown.
    QVERIFY2(jobs.size() == before + 1, qPrintable(m_service.log().right(3000)));
    const PrintedJob job = jobs.last();
    QCOMPARE(job.copies, 2);
    QCOMPARE(PdfCheck::pageCount(job.file), 1);
    const QSizeF size = PdfCheck::pageSizes(job.file).value(0);
    // 100 mm is about 283.5 pt and 150 mm about 425.2 pt; 1.5 pt of slack is allowed.
    QVERIFY2(qAbs(size.width() - 283.5) < 1.5 && qAbs(size.height() - 425.2) < 1.5,
             qPrintable(QStringLiteral("%1 x %2 pt").arg(size.width()).arg(size.height())));
    // The block sits where the page put it: the converted page has no margins.
    const QRectF mark = PdfCheck::markMm(job.file, 1, 150);
    QVERIFY2(qAbs(mark.x() - 20) < 1 && qAbs(mark.y() - 30) < 1 && qAbs(mark.width() - 40) < 1 &&
                 qAbs(mark.height() - 20) < 1,
             qPrintable(QStringLiteral("%1,%2 %3x%4 mm")
                            .arg(mark.x())
                            .arg(mark.y())
                            .arg(mark.width())
                            .arg(mark.height())));
    QVERIFY(m_service.waitForNoJobFiles(replyTimeoutMs));
}

void Html2PdfService::printHtmlToMissingPrinterIsRefused_data()
{
    QTest::addColumn<QJsonObject>("pageOptions");

    QTest::newRow("not installed") << onPrinter(pageSize(100000, 100000), QStringLiteral("nope"));
    QTest::newRow("letter case differs")
        << onPrinter(pageSize(100000, 100000), printQueue.toUpper());
    QTest::newRow("no printer") << pageSize(100000, 100000);
    QTest::newRow("no page options") << QJsonObject();
}

void Html2PdfService::printHtmlToMissingPrinterIsRefused()
{
    QFETCH(QJsonObject, pageOptions);

    // Logged when a job enters the queue; a refused job must not add one.
    const QString queued = QStringLiteral("targetPdf: ");
    const QString runs = QStringLiteral("Html2PdfConverter run");
    const int queuedBefore = count(queued);
    const int runsBefore = count(runs);
    // The expected message carries the name from the request as it was sent.
    const QString printer = pageOptions.value(QStringLiteral("printer")).toString();

    const QJsonObject reply =
        convert(QStringLiteral("printHtml"), QStringLiteral("<p>nowhere</p>"), pageOptions);
    QCOMPARE(reply.value(QStringLiteral("cmd")).toString(), QStringLiteral("printHtml"));
    QCOMPARE(reply.value(QStringLiteral("code")).toInt(), 2000);
    QCOMPARE(reply.value(QStringLiteral("message")).toString(),
             QStringLiteral("fail: %1 printer not found!").arg(printer));

    // Nothing was queued or converted.
    m_client.send(QStringLiteral("ping"));
    // The pong shows the service has handled every frame sent before it, so the counts below are
    // final.
    QCOMPARE(m_client.next(), QStringLiteral("pong"));
    QCOMPARE(count(queued), queuedBefore);
    QCOMPARE(count(runs), runsBefore);
    QCOMPARE(m_service.jobFiles(), QStringList());
}

void Html2PdfService::jobsOfGoneClientAreFinishedQuietly()
{
    const QString converted = QStringLiteral("currentTask#html2Pdf");
    const QString printed = QStringLiteral("currentTask#printHtml");
    const QString printStarted = QStringLiteral("PrintTask#runReal: ");
    const int convertedBefore = count(converted);
    const int printedLogged = count(printed);
    const int printStartedBefore = count(printStarted);
    const int runsBefore = count(QStringLiteral("Html2PdfConverter run"));
    const int queuedBefore = count(QStringLiteral("targetPdf: "));
    // From here on, the log belongs to this test. It is used both to wait for the handler's end
    // and to check order.
    const int logStart = int(m_service.log().size());
    const int printedBefore = int(m_cups.jobs(printQueue).size());

    {
        // The client lives in this block, so it is gone once the block ends.
        WsClient leaving;
        QVERIFY(leaving.open(m_service.port()));
        // The held image keeps this first job converting until m_http.release(), so the other two
        // must still be waiting in the queue.
        leaving.send(jobText(QStringLiteral("html2Pdf"),
                             QStringLiteral("<p>held</p><img src=\"%1\">")
                                 .arg(m_http.url(QStringLiteral("/held.png")).toString()),
                             pageSize(100000, 100000)));
        leaving.send(jobText(QStringLiteral("html2Pdf"), QStringLiteral("<p>queued</p>"),
                             pageSize(100000, 100000)));
        leaving.send(jobText(QStringLiteral("printHtml"), QStringLiteral("<p>print me</p>"),
                             onPrinter(pageSize(100000, 100000))));
        // All three are queued and the first has started before the client leaves.
        QVERIFY(m_service.waitForCount(QStringLiteral("targetPdf: "), queuedBefore + 3,
                                       replyTimeoutMs));
        QVERIFY(m_service.waitForCount(QStringLiteral("Html2PdfConverter run"), runsBefore + 1,
                                       replyTimeoutMs));
        leaving.close(); // one job in flight, two queued
    }
    // The handler's end is searched for only in this test's part of the log.
    QVERIFY(m_service.waitForLog(QStringLiteral("wsHandler destroy!"), replyTimeoutMs, logStart));
    // Only now can the held job finish, which is after its client's handler is gone.
    m_http.release();

    // Both html2Pdf jobs are finished, the held one and the queued one.
    QVERIFY(m_service.waitForCount(converted, convertedBefore + 2, replyTimeoutMs));
    QVERIFY(m_service.waitForCount(printed, printedLogged + 1, replyTimeoutMs));
    QVERIFY(m_service.waitForCount(printStarted, printStartedBefore + 1, replyTimeoutMs));
    // The gone client's page is printed all the same.
    QCOMPARE(m_cups.waitForJobs(printQueue, printedBefore + 1, replyTimeoutMs).size(),
             printedBefore + 1);
    QVERIFY(m_service.isRunning());
    // The client's handler was gone before its jobs were finished.
    const QString log = m_service.log().mid(logStart);
    const qsizetype handlerGone = log.indexOf(QStringLiteral("wsHandler destroy!"));
    QVERIFY(handlerGone >= 0);
    // If no conversion line is found, indexOf gives -1 and this check fails.
    QVERIFY(handlerGone < log.indexOf(converted));
    m_client.send(QStringLiteral("ping"));
    // The main client is still served after the other client's jobs.
    QCOMPARE(m_client.next(), QStringLiteral("pong"));
    QVERIFY(m_service.waitForNoJobFiles(replyTimeoutMs));
}

// Creates the application and runs the private slots in order, starting with initTestCase and
// ending with cleanupTestCase.
QTEST_MAIN(Html2PdfService)
#include "tst_htmlcommands.moc"
