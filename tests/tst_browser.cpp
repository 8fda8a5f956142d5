// A real browser page drives every command of the running service over WebSocket.

#include "CupsServer.h"
#include "HttpServer.h"
#include "PdfCheck.h"
#include "PdfFixture.h"
#include "ProcessGroup.h"
#include "ProcessInfo.h"
#include "ReplyPdf.h"
#include "ServiceProcess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

// Each print command goes to its own queue, so each job's page count can be matched to the command
// that sent it.
const QString kPdfQueue = QStringLiteral("tsp-browser-pdf");
const QString kBase64Queue = QStringLiteral("tsp-browser-b64");
const QString kHtmlQueue = QStringLiteral("tsp-browser-html");
// The whole page run must finish within this time, although the page itself waits up to 45 s for
// each single reply.
constexpr int kReportTimeoutMs = 60000;
constexpr int kJobTimeoutMs = 30000;

// Headless Chromium in a process group of its own, with a fresh profile, home and temporary
// directory.
class Chromium
{
public:
    // Tears down the browser's whole group even when a QVERIFY returns early from the test.
    ~Chromium() { stop(); }

    // Searches PATH; an empty result means no browser is installed, which initTestCase turns into
    // a failure.
    static QString program() { return QStandardPaths::findExecutable(QStringLiteral("chromium")); }

    bool start(const QString &url)
    {
        // A temporary directory that could not be created is reported as a failed start before any
        // process runs.
        if (!m_home.isValid() || !m_profile.isValid() || !m_temp.isValid())
            return false;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), m_home.path());
        // Killed, it cannot remove what it keeps there (its singleton socket's folder).
        environment.insert(QStringLiteral("TMPDIR"), m_temp.path());
        // Config and cache go under the temporary home, so no run reads or leaves state in the
        // user's own folders.
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(".config"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_home.filePath(".cache"));
        m_process.setProcessEnvironment(environment);
        // Merged channels let output() return stdout and stderr as one text for failure messages.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // Its own group, so that every helper process it forks can be ended with it.
        ProcessGroup::setOwnGroup(m_process, SIGKILL);
        m_process.start(program(),
                        {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
                         QStringLiteral("--disable-gpu"),
                         QStringLiteral("--disable-background-networking"),
                         QStringLiteral("--disable-component-update"),
                         QStringLiteral("--disable-sync"), QStringLiteral("--no-first-run"),
                         QStringLiteral("--user-data-dir=") + m_profile.path(), url});
        // Waits only for the process to start, not for the page to load; the test waits for the
        // page's report separately.
        if (!m_process.waitForStarted(10000))
            return false;
        // The child leads its own group, so its process id is also the group id used by stop() and
        // leftOver().
        m_group = m_process.processId();
        return true;
    }

    void stop()
    {
        // Does nothing when the browser never started, and a second call, such as from the
        // destructor after an explicit stop, does not kill the group again.
        if (m_group <= 0 || m_stopped)
            return;
        m_stopped = true;
        ProcessGroup::signal(m_group, SIGKILL);
        m_process.waitForFinished(5000);
        // Helpers may linger for a moment after the kill; leftOver() reports any that stay.
        (void)QTest::qWaitFor(
            [this] {
                return ProcessInfo::groupMembers(m_group).isEmpty();
            },
            10000);
    }

    QList<qint64> leftOver() const
    {
        // With no group there is nothing to look up, and an empty list counts as nothing left
        // over.
        return m_group > 0 ? ProcessInfo::groupMembers(m_group) : QList<qint64>();
    }
    // Returns only what has been buffered since the last read.
    QString output() { return QString::fromLocal8Bit(m_process.readAll()); }

private:
    QTemporaryDir m_home;
    QTemporaryDir m_profile;
    QTemporaryDir m_temp;
    QProcess m_process;
    qint64 m_group = 0;
    bool m_stopped = false;
};

// The page runs the commands one after another, each waiting for its reply, and posts every
// reply it collected to /report.
const char *const kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Tessaplume from the browser</title></head>
<body><script>
'use strict';
const port = @PORT@;
const printers = @PRINTERS@;
const a4 = { copies: 1, printLayout: 0, mWidth: 210, mHeight: 297, top: 0, left: 0 };
const pageSize = { width: 210000, height: 297000 };
const out = { replies: [], html2PdfIsPdf: false, error: '' };
const inbox = [];
const waiting = [];

function report() {
    return fetch('/report', { method: 'POST', body: JSON.stringify(out) });
}

function nextFrame(ms) {
    if (inbox.length)
        return Promise.resolve(inbox.shift());
    return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no reply within ' + ms + ' ms')), ms);
        waiting.push(text => { clearTimeout(timer); resolve(text); });
    });
}

async function ask(request) {
    ws.send(typeof request === 'string' ? request : JSON.stringify(request));
    const text = await nextFrame(45000);
    out.replies.push(text);
    return text;
}

async function run() {
    await new Promise((resolve, reject) => {
        ws.onopen = resolve;
        ws.onerror = () => reject(new Error('WebSocket error'));
    });
    await ask('ping');
    await ask({ cmd: 'getPrinters' });
    await ask({ cmd: 'setPrinter', printerName: printers.html });

    const bytes = new Uint8Array(await (await fetch('/three.pdf')).arrayBuffer());
    let binary = '';
    for (const b of bytes)
        binary += String.fromCharCode(b);
    await ask({ cmd: 'printBase64', data: btoa(binary),
                pageOptions: Object.assign({ printer: printers.base64 }, a4) });

    await ask({ cmd: 'printPdf', url: location.origin + '/two.pdf',
                pageOptions: Object.assign({ printer: printers.pdf }, a4) });

    const converted = JSON.parse(await ask({ cmd: 'html2Pdf',
        html: '<html><body><h1>Converted in the browser test</h1></body></html>',
        pageOptions: { printLayout: 0, pageSize: pageSize } }));
    out.html2PdfIsPdf = typeof converted.data === 'string' && atob(converted.data).startsWith('%PDF');

    await ask({ cmd: 'printHtml',
        html: '<html><body><p style="break-after: page">first page</p><p>second page</p></body></html>',
        pageOptions: Object.assign({ printer: printers.html, pageSize: pageSize }, a4) });
}

const ws = new WebSocket('ws://127.0.0.1:' + port);
ws.onmessage = event => {
    if (waiting.length)
        waiting.shift()(event.data);
    else
        inbox.push(event.data);
};
run().catch(error => { out.error = String(error); }).finally(() => { ws.close(); report(); });
</script></body></html>
)html";

} // namespace

class tst_Browser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pageDrivesEveryCommand();

private:
    // One scheduler for the whole test case, holding the three browser queues; each job is read
    // back from it.
    CupsServer m_cups;
    // Serves the page and the PDFs, and keeps what the page posts to /report.
    HttpServer m_http;
};

void tst_Browser::initTestCase()
{
    // The install script provides it; a missing browser is a broken set-up, not a reason to skip.
    QVERIFY2(!Chromium::program().isEmpty(),
             "chromium not found: run scripts/install-deps.sh --tests");
    // All three queues must exist before the page asks for the printer list.
    QVERIFY(m_cups.start({kPdfQueue, kBase64Queue, kHtmlQueue}));
    QVERIFY(m_http.start());
}

void tst_Browser::pageDrivesEveryCommand()
{
    ServiceProcess service;
    // The service gets the private scheduler's environment, so it lists and prints to these
    // queues.
    service.setEnvironment(m_cups.environment());
    QVERIFY2(service.start(), qPrintable(service.log()));

    const QJsonObject printers{{"pdf", kPdfQueue}, {"base64", kBase64Queue}, {"html", kHtmlQueue}};
    QByteArray page(kPage);
    // The page's JavaScript connects to the port that this service instance reports.
    page.replace("@PORT@", QByteArray::number(service.port()));
    // Compact JSON is also a valid JavaScript object literal, so it can replace @PRINTERS@ as it
    // is.
    page.replace("@PRINTERS@", QJsonDocument(printers).toJson(QJsonDocument::Compact));
    HttpServer::Route html;
    html.body = page;
    html.contentType = "text/html; charset=utf-8";
    // The page is served from the HTTP server, so its fetches of the PDFs and of /report go back
    // to the same server.
    m_http.serve("/", html);
    HttpServer::Route received;
    received.body = "ok";
    received.contentType = "text/plain";
    m_http.serve("/report", received);
    const QSizeF a4(210, 297);
    const QRectF mark(20, 20, 50, 50);
    // Two and three A4 pages with a mark; these counts come back later as the page counts of the
    // printPdf and printBase64 jobs.
    m_http.serve("/two.pdf", PdfFixture::pdf(2, a4, mark));
    m_http.serve("/three.pdf", PdfFixture::pdf(3, a4, mark));

    Chromium chromium;
    QVERIFY(chromium.start(m_http.url("/").toString()));
    // qWaitFor runs the event loop, which lets the HTTP server accept the page's requests while
    // the test waits.
    const bool reported = QTest::qWaitFor(
        [this] {
            return !m_http.posted("/report").isEmpty();
        },
        kReportTimeoutMs);
    // The browser is stopped before any check, so a missing report still leaves no browser
    // running, and left-over processes are checked first.
    chromium.stop();
    QVERIFY2(chromium.leftOver().isEmpty(), "chromium processes survived");
    QVERIFY2(reported, qPrintable(QStringLiteral("no report from the page\nchromium:\n%1\n"
                                                 "service:\n%2")
                                      .arg(chromium.output(), service.log())));

    // The first body posted to /report is the page's out object: replies, html2PdfIsPdf and error.
    const QJsonObject result = QJsonDocument::fromJson(m_http.posted("/report").first()).object();
    QVERIFY2(result.value("error").toString().isEmpty(),
             qPrintable(result.value("error").toString() + "\n" + service.log()));
    const QJsonArray replies = result.value("replies").toArray();
    // One reply to ping and one to each of the six commands, in the order the page sent them.
    QCOMPARE(replies.size(), 7);
    QCOMPARE(replies.at(0).toString(), QStringLiteral("pong"));

    QList<QJsonObject> objects;
    // objects[i] holds replies[i + 1], since the pong reply is plain text and not JSON.
    for (int i = 1; i < replies.size(); ++i)
        objects << QJsonDocument::fromJson(replies.at(i).toString().toUtf8()).object();
    const QStringList commands = {"getPrinters", "setPrinter", "printBase64",
                                  "printPdf",    "html2Pdf",   "printHtml"};
    for (int i = 0; i < commands.size(); ++i) {
        QCOMPARE(objects.at(i).value("cmd").toString(), commands.at(i));
        // Code 1000 is required of every command, and the raw reply is shown when it differs.
        QVERIFY2(objects.at(i).value("code").toInt() == 1000,
                 qPrintable(replies.at(i + 1).toString()));
    }

    QStringList listed;
    for (const QJsonValue &name : objects.at(0).value("data").toArray())
        listed << name.toString();
    for (const QString &queue : {kPdfQueue, kBase64Queue, kHtmlQueue})
        QVERIFY2(listed.contains(queue), qPrintable(listed.join(", ")));
    QCOMPARE(objects.at(1).value("message").toString(), "set printName: " + kHtmlQueue);
    // QTRY because the stored setting may be written after the reply; the service's own settings
    // must hold the chosen queue.
    QTRY_COMPARE_WITH_TIMEOUT(service.setting("printer").toString(), kHtmlQueue, 5000);
    QCOMPARE(objects.at(2).value("message").toString(), QStringLiteral("print success"));
    QCOMPARE(objects.at(3).value("message").toString(), QStringLiteral("print success"));
    QCOMPARE(objects.at(4).value("message").toString(), QStringLiteral("convert success"));
    QCOMPARE(objects.at(5).value("message").toString(), QStringLiteral("print success"));

    // The page decoded the Base64 itself; the document must also be a whole PDF.
    QVERIFY(result.value("html2PdfIsPdf").toBool());
    // Reads the PDF carried in the html2Pdf reply, which has to be a single page for the one
    // heading.
    const ReplyPdf converted(objects.at(4));
    QCOMPARE(PdfCheck::pageCount(converted.path()), 1);

    // Three pages from three.pdf, two from two.pdf, and two from printHtml, whose break-after:
    // page splits the two paragraphs.
    const QList<std::pair<QString, int>> expected = {
        {kBase64Queue, 3}, {kPdfQueue, 2}, {kHtmlQueue, 2}};
    for (const auto &[queue, pages] : expected) {
        // Each queue gets exactly one command, so exactly one job is expected on each.
        const QList<PrintedJob> jobs = m_cups.waitForJobs(queue, 1, kJobTimeoutMs);
        QVERIFY2(jobs.size() == 1, qPrintable(queue + "\n" + m_cups.errorLog()));
        QCOMPARE(PdfCheck::pageCount(jobs.first().file), pages);
    }

    // The service's temporary job files must all be gone once the jobs have been handed over.
    QVERIFY2(service.waitForNoJobFiles(10000), qPrintable(service.jobFiles().join(", ")));
    // The service must still be running after all six commands.
    QVERIFY2(service.isRunning(), qPrintable(service.log()));
    service.stop();
}

QTEST_MAIN(tst_Browser)
#include "tst_browser.moc"
