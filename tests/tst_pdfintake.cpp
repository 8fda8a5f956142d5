/*
 * Tests how the print service takes in PDF documents, run against a private CUPS server, local
 * HTTP and HTTPS servers and the service started as its own process. Each test sends a printPdf or
 * printBase64 frame over a WebSocket client and reads the JSON reply. It then checks what landed
 * in a CUPS queue, what the service logged and what the HTTP server counted in requests and
 * dropped connections. The servers, service and client are shared by all tests, so each test takes
 * its counts before it sends and compares them afterwards. cleanup runs after every test and
 * expects no job files and no unread message to be left over.
 */
#include "CupsServer.h"
#include "HttpServer.h"
#include "PdfCheck.h"
#include "PdfFixture.h"
#include "ProcessInfo.h"
#include "ServiceProcess.h"
#include "WsClient.h"

#include "protocol/WSHandler.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// kQueue is the printer that pageOptions names by default; initTestCase creates both queues on the
// private CUPS server.
const QString kQueue = QStringLiteral("tsp-intake");
const QString kOther = QStringLiteral("tsp-intake-other");
// The wait for most replies, jobs and log lines; a wait that may include a stalled download uses
// kStalledTimeoutMs instead.
constexpr int kTimeoutMs = 30000;
// A download that stalls is given up after 30 s without a byte.
constexpr int kStalledTimeoutMs = 45000;
// A server may think this long before it answers, and its document still prints.
constexpr int kSilentServerMs = 20000;
// Clients at once, each with several downloads, that leave while those run; and how many times.
constexpr int kLeavingClients = 30;
// With 30 clients each sending 10 frames, one round sends 300 printPdf requests, and 100 rounds
// send 30,000.
constexpr int kDownloadsPerClient = 10;
constexpr int kLeavingRounds = 100;
// Long enough for a client to leave while the server has not answered yet.
constexpr int kSilentBeforeLeavingMs = 3000;
// 256 MiB, or 268,435,456 bytes; the refusal messages below quote this exact number through arg().
constexpr qint64 kLimit = qint64(256) * 1024 * 1024;
// A temporary directory with room for a small job, and a job too big for it.
constexpr qint64 kSmallTempDir = 1024 * 1024;
// 2 MiB of padding, twice the 1 MiB temporary directory, so the big job cannot be written there
// whole.
constexpr int kBigJob = 2 * 1024 * 1024;
// What the service may take beyond its idle size for a document of the largest size: the body
// goes to the disk as it arrives.
constexpr qint64 kDownloadPeakKiB = kLimit / 1024 / 4;

// The default options print one copy on 40 x 60 mm paper with printLayout 0; the printer parameter
// lets a test name a missing queue or a queue in other letter case.
QJsonObject pageOptions(const QString &printer = kQueue)
{
    return {{QStringLiteral("printer"), printer},
            {QStringLiteral("copies"), 1},
            {QStringLiteral("printLayout"), 0},
            {QStringLiteral("mWidth"), 40},
            {QStringLiteral("mHeight"), 60}};
}

// Builds the text frame for a download by URL; unlike show, it uses toJson's default indented
// format.
QString printPdfFrame(const QString &url, const QJsonObject &options = pageOptions())
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("cmd"), "printPdf"},
                                                       {QStringLiteral("url"), url},
                                                       {QStringLiteral("pageOptions"), options}})
                                 .toJson());
}

// The whole document travels base64-encoded inside the frame, so no HTTP server is involved.
QString printBase64Frame(const QByteArray &document, const QJsonObject &options = pageOptions())
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("cmd"), "printBase64"},
                                                       {QStringLiteral("data"),
                                                        QString::fromLatin1(document.toBase64())},
                                                       {QStringLiteral("pageOptions"), options}})
                                 .toJson());
}

// The exact reply the tests expect: 1000 marks success and 2000 failure. Whole objects are
// compared, so any extra or missing key also fails a comparison.
QJsonObject reply(const QString &cmd, int code, const QString &message)
{
    return {{QStringLiteral("cmd"), cmd},
            {QStringLiteral("code"), code},
            {QStringLiteral("message"), message}};
}

// A one-line form of a reply, for failure messages.
QString show(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace

class TestPdfIntake : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void printsDownloadedAndInlineDocuments_data();
    void printsDownloadedAndInlineDocuments();
    void trustedHttpsPrints();
    void downloadFailures_data();
    void downloadFailures();
    void printerMustMatchExactly_data();
    void printerMustMatchExactly();
    void damagedDocumentReachesOnlyTheLocalUser();
    void disconnectAbandonsDownload_data();
    void disconnectAbandonsDownload();
    void clientsLeavingWhileTheirDownloadsRun();
    void oversizedDownloadIsRefused_data();
    void oversizedDownloadIsRefused();
    void fullTempDirIsReported_data();
    void fullTempDirIsReported();
    void documentAtTheLimit_data();
    void documentAtTheLimit();
    void passwordStaysOutOfTheLog_data();
    void passwordStaysOutOfTheLog();

private:
    // Nothing beyond the `before` jobs of jobCount() lands, given time to.
    bool nothingPrinted(int before) { return m_cups.noNewJobs(before, 500); }

    CupsServer m_cups;
    HttpServer m_http;
    // m_trusted and m_selfSigned differ only in that initTestCase adds m_trusted's certificate to
    // this process's default TLS configuration.
    HttpServer m_trusted{HttpServer::Mode::Tls};
    HttpServer m_selfSigned{HttpServer::Mode::Tls};
    ServiceProcess m_service;
    WsClient m_client;
    // Bound without listening: a connection to it is refused, and no other program can listen on
    // its port meanwhile.
    QTcpSocket m_refusing;
};

void TestPdfIntake::initTestCase()
{
    // CUPS must be running before the service starts, because the service is given the CUPS
    // server's environment.
    QVERIFY(m_cups.start({kQueue, kOther}));
    QVERIFY(m_http.start());
    QVERIFY(m_trusted.start());
    // Certificate checks stay on: a certificate the handler trusts is served as ever. Only a
    // handler in this process can be told to trust one.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificate(QSslCertificate(m_trusted.certificatePem(), QSsl::Pem));
    QSslConfiguration::setDefaultConfiguration(tls);
    // m_selfSigned is started only after the default configuration is set, and its certificate is
    // never added, so downloads from it are expected to fail with an SSL error.
    QVERIFY(m_selfSigned.start());
    // Port 0 picks a free port; the "refused connection" row builds its URL from localPort().
    QVERIFY(m_refusing.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress));

    // With this environment the service's jobs go to the private CUPS server, where m_cups can see
    // them.
    m_service.setEnvironment(m_cups.environment());
    QVERIFY2(m_service.start(), qPrintable(m_service.log()));
    QVERIFY(m_client.open(m_service.port()));
}

void TestPdfIntake::cleanup()
{
    // Every job lets go of its file once it is done with it.
    QVERIFY2(m_service.waitForNoJobFiles(kTimeoutMs),
             qPrintable(m_service.jobFiles().join(QLatin1Char(' '))));
    // A timeout of zero only checks that no reply is left unread for the next test.
    QVERIFY(m_client.staysQuiet(0));
}

void TestPdfIntake::cleanupTestCase()
{
    m_client.close();
    m_service.stop();
}

void TestPdfIntake::printsDownloadedAndInlineDocuments_data()
{
    QTest::addColumn<QString>("how");

    QTest::newRow("printPdf over http") << QStringLiteral("http");
    // The reply is awaited for kStalledTimeoutMs (45 s), which covers the 20 s silence.
    QTest::newRow("printPdf, the server silent for 20 s") << QStringLiteral("silent");
    QTest::newRow("printBase64") << QStringLiteral("base64");
}

void TestPdfIntake::printsDownloadedAndInlineDocuments()
{
    QFETCH(QString, how);

    // Three pages of 40 x 60 mm, each with a 10 x 8 mm mark at 5 mm from the corner.
    const QByteArray document = PdfFixture::pdf(3, QSizeF(40, 60), QRectF(5, 5, 10, 8));
    QJsonObject options = pageOptions();
    // Two copies and printLayout 1; the checks below expect the copy count on the job and a turned
    // page.
    options.insert(QStringLiteral("copies"), 2);
    options.insert(QStringLiteral("printLayout"), 1);
    const int before = int(m_cups.jobs(kQueue).size());
    QString cmd = QStringLiteral("printPdf");
    if (how == QLatin1String("base64")) {
        cmd = QStringLiteral("printBase64");
        m_client.send(printBase64Frame(document, options));
    } else {
        HttpServer::Route route;
        route.body = document;
        route.delayMs = how == QLatin1String("silent") ? kSilentServerMs : 0;
        m_http.serve(QStringLiteral("/doc.pdf"), route);
        m_client.send(printPdfFrame(m_http.url(QStringLiteral("/doc.pdf")).toString(), options));
    }
    const QJsonObject answer = m_client.nextJson(kStalledTimeoutMs);
    QVERIFY2(answer == reply(cmd, 1000, QStringLiteral("print success")),
             qPrintable(show(answer) + m_service.log().right(3000)));

    // waitForJobs may return fewer jobs when it times out; comparing the size confirms that
    // exactly one new job landed.
    const QList<PrintedJob> jobs = m_cups.waitForJobs(kQueue, before + 1, kTimeoutMs);
    QCOMPARE(jobs.size(), before + 1);
    const PrintedJob job = jobs.last();
    QCOMPARE(job.copies, 2);
    QCOMPARE(PdfCheck::pageCount(job.file), 3);
    const QList<QSizeF> sizes = PdfCheck::pageSizes(job.file);
    // Sizes are compared in points: 60 mm x 72 / 25.4 = 170.08 and 40 mm gives 113.39, within 1.5
    // pt.
    QCOMPARE(sizes.size(), 3);
    // 60 x 40 mm: the layout turned the page.
    QVERIFY(qAbs(sizes[0].width() - 170.1) < 1.5 && qAbs(sizes[0].height() - 113.4) < 1.5);
}

void TestPdfIntake::trustedHttpsPrints()
{
    // An in-process WebSocket server, so the WSHandler runs in this process and uses the default
    // TLS configuration that holds the trusted certificate.
    QWebSocketServer server(QStringLiteral("in-process"), QWebSocketServer::NonSecureMode);
    QVERIFY(server.listen(QHostAddress::LocalHost));
    WsClient client;
    QVERIFY(client.open(server.serverPort()));
    QVERIFY(QTest::qWaitFor(
        [&server] {
            return server.hasPendingConnections();
        },
        kTimeoutMs));
    QWebSocket *socket = server.nextPendingConnection();
    auto *handler = new WSHandler(socket);
    // Each text frame the socket receives goes to the handler, as it would in the service.
    connect(socket, &QWebSocket::textMessageReceived, handler, &WSHandler::handleMessage);

    const int before = int(m_cups.jobs(kQueue).size());
    m_trusted.serve(QStringLiteral("/doc.pdf"), PdfFixture::pdf(2, QSizeF(40, 60)));
    client.send(printPdfFrame(m_trusted.url(QStringLiteral("/doc.pdf")).toString()));
    QCOMPARE(client.nextJson(kTimeoutMs),
             reply(QStringLiteral("printPdf"), 1000, QStringLiteral("print success")));
    const QList<PrintedJob> jobs = m_cups.waitForJobs(kQueue, before + 1, kTimeoutMs);
    QCOMPARE(jobs.size(), before + 1);
    QCOMPARE(PdfCheck::pageCount(jobs.last().file), 2);

    client.close();
    delete socket;
    // The handler lives in this process, so its job files are looked for here rather than in the
    // service.
    QVERIFY(ServiceProcess::waitForNoInProcessJobFiles(kTimeoutMs));
}

void TestPdfIntake::downloadFailures_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("message"); // what the reply's message starts with
    QTest::addColumn<QString>("detail");  // and what else it holds

    // Download failures start with this prefix; a scheme other than http or https gets a fixed
    // reason after it.
    const QString download = QStringLiteral("fail: download file error: ");
    const QString onlyWeb =
        download + QStringLiteral("only http and https addresses are supported");
    QTest::newRow("404") << m_http.url(QStringLiteral("/missing.pdf")).toString() << download
                         << QStringLiteral("Not Found");
    // m_refusing is bound but not listening, so the connection is refused.
    QTest::newRow("refused connection")
        << QStringLiteral("http://127.0.0.1:%1/doc.pdf").arg(m_refusing.localPort()) << download
        << QStringLiteral("refused");
    QTest::newRow("self-signed certificate")
        << m_selfSigned.url(QStringLiteral("/doc.pdf")).toString() << download
        << QStringLiteral("SSL");
    // Each of these schemes, and an empty URL, is expected to be refused with the same fixed
    // message.
    QTest::newRow("file") << QStringLiteral("file:///etc/hostname") << onlyWeb << QString();
    QTest::newRow("qrc") << QStringLiteral("qrc:/qrc/resources/tsp.ico") << onlyWeb << QString();
    QTest::newRow("data") << QStringLiteral("data:application/pdf;base64,JVBERi0=") << onlyWeb
                          << QString();
    QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/doc.pdf") << onlyWeb << QString();
    QTest::newRow("empty") << QString() << onlyWeb << QString();
    // The redirect points to a file: URL; it must end as a download error, not as a printed local
    // file. An empty detail always passes, since every string contains the empty string.
    QTest::newRow("redirect to a local file")
        << m_http.url(QStringLiteral("/to-file")).toString() << download << QString();
    // The body is held after the headers; the service is expected to give up after 30 s without a
    // byte, inside the 45 s wait.
    QTest::newRow("stalled after the headers")
        << m_http.url(QStringLiteral("/stalled.pdf")).toString() << download
        << QStringLiteral("Operation canceled");
}

void TestPdfIntake::downloadFailures()
{
    QFETCH(QString, url);
    QFETCH(QString, message);
    QFETCH(QString, detail);

    // Every row registers the same three routes; only the row's URL decides which one is used.
    m_selfSigned.serve(QStringLiteral("/doc.pdf"), PdfFixture::pdf(1, QSizeF(40, 60)));
    HttpServer::Route redirect;
    redirect.status = 302;
    redirect.headers = {"Location: file:///etc/hostname"};
    m_http.serve(QStringLiteral("/to-file"), redirect);
    HttpServer::Route stalled;
    stalled.body = PdfFixture::pdf(1, QSizeF(40, 60));
    stalled.hold = true;
    m_http.serve(QStringLiteral("/stalled.pdf"), stalled);

    const int before = m_cups.jobCount();
    m_client.send(printPdfFrame(url));
    const QJsonObject answer = m_client.nextJson(kStalledTimeoutMs);
    // Called once the reply is in, in every row, so that a held response does not stay open into
    // the next row.
    m_http.release();
    QCOMPARE(answer.value(QStringLiteral("cmd")).toString(), QStringLiteral("printPdf"));
    QCOMPARE(answer.value(QStringLiteral("code")).toInt(), 2000);
    const QString text = answer.value(QStringLiteral("message")).toString();
    QVERIFY2(text.startsWith(message) && text.contains(detail), qPrintable(text));
    // A single request gets a single reply: nothing else may follow within 200 ms.
    QVERIFY(m_client.staysQuiet(200));
    QVERIFY(nothingPrinted(before));
}

void TestPdfIntake::printerMustMatchExactly_data()
{
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<QJsonObject>("options");
    QTest::addColumn<QString>("message");

    for (const QString &cmd : {QStringLiteral("printPdf"), QStringLiteral("printBase64")}) {
        // The upper-case name differs from the queue only in case, and the service is expected not
        // to find it.
        QTest::addRow("%s, other case", qPrintable(cmd))
            << cmd << pageOptions(kQueue.toUpper())
            << QStringLiteral("fail: %1 printer not found!").arg(kQueue.toUpper());
        // Without options the printer name is empty, so the message has two spaces after "fail:".
        QTest::addRow("%s, no options", qPrintable(cmd))
            << cmd << QJsonObject() << QStringLiteral("fail:  printer not found!");
    }
}

void TestPdfIntake::printerMustMatchExactly()
{
    QFETCH(QString, cmd);
    QFETCH(QJsonObject, options);
    QFETCH(QString, message);

    const QByteArray document = PdfFixture::pdf(1, QSizeF(40, 60));
    // The route's request count carries over from earlier rows, so it is taken as a baseline.
    const int downloads = m_http.requests(QStringLiteral("/named.pdf"));
    const int before = m_cups.jobCount();
    if (cmd == QLatin1String("printPdf")) {
        m_http.serve(QStringLiteral("/named.pdf"), document);
        m_client.send(printPdfFrame(m_http.url(QStringLiteral("/named.pdf")).toString(), options));
    } else {
        m_client.send(printBase64Frame(document, options));
    }
    QCOMPARE(m_client.nextJson(kTimeoutMs), reply(cmd, 2000, message));
    // The printer is looked at only once the document is there.
    if (cmd == QLatin1String("printPdf"))
        QCOMPARE(m_http.requests(QStringLiteral("/named.pdf")), downloads + 1);
    QVERIFY(nothingPrinted(before));
}

void TestPdfIntake::damagedDocumentReachesOnlyTheLocalUser()
{
    const int before = m_cups.jobCount();
    // An HTML page served in place of a PDF: the download succeeds but the document cannot be
    // opened.
    m_http.serve(QStringLiteral("/page.html"), QByteArray("<html>no document</html>"));
    m_client.send(printPdfFrame(m_http.url(QStringLiteral("/page.html")).toString()));
    // The client was told as soon as the job started.
    QCOMPARE(m_client.nextJson(kTimeoutMs),
             reply(QStringLiteral("printPdf"), 1000, QStringLiteral("print success")));
    // The failure is only logged and shown in a message box, since the client has already been
    // told "print success".
    QVERIFY(m_service.waitForLog(QStringLiteral("message box: \"error\" \"cannot open document: "),
                                 kTimeoutMs));
    const QStringList lines = m_service.log().split(QLatin1Char('\n'));
    // The log holds the failure as a line of its own, separate from the message-box line.
    QVERIFY(std::any_of(lines.cbegin(), lines.cend(), [](const QString &line) {
        return line.startsWith(QStringLiteral("cannot open document: "));
    }));
    QVERIFY(nothingPrinted(before));
}

void TestPdfIntake::disconnectAbandonsDownload_data()
{
    QTest::addColumn<HttpServer::Route>("route"); // what the leaving client's download gets

    HttpServer::Route held;
    held.body = PdfFixture::pdf(1, QSizeF(40, 60));
    held.hold = true;
    QTest::newRow("halfway through the body") << held;
    HttpServer::Route silent;
    silent.delayMs = kSilentBeforeLeavingMs;
    QTest::newRow("the server not answering yet") << silent;
    // Its connection is cut, but only once the other download from that server is done.
    HttpServer::Route endlessHead;
    // The status line is never ended, so the response headers never finish arriving.
    endlessHead.endlessHead = "HTTP/1.1 200 ";
    QTest::newRow("a status line without end") << endlessHead;
}

void TestPdfIntake::disconnectAbandonsDownload()
{
    QFETCH(HttpServer::Route, route);

    m_http.serve(QStringLiteral("/leaving.pdf"), route);
    HttpServer::Route staying;
    staying.body = PdfFixture::pdf(1, QSizeF(40, 60));
    staying.delayMs = kSilentBeforeLeavingMs;
    m_http.serve(QStringLiteral("/staying.pdf"), staying);
    // Baselines for the counters checked after the leaving client has gone.
    const int dropped = m_http.droppedByClient();
    const int requests = m_http.requests(QStringLiteral("/leaving.pdf"));
    const int stayingRequests = m_http.requests(QStringLiteral("/staying.pdf"));
    // Log markers counted to see the leaving client's handler destroyed and how many job files
    // were made.
    const int handlersGone = m_service.log().count(QStringLiteral("wsHandler destroy!"));
    const int jobFilesMade = m_service.log().count(QStringLiteral("WSHandler#tempFilePath"));
    const int before = int(m_cups.jobs(kQueue).size());

    // Another client's download from the same server goes on.
    m_client.send(printPdfFrame(m_http.url(QStringLiteral("/staying.pdf")).toString()));
    // The staying download must have reached the server before the leaving client connects, so
    // both downloads run at once.
    QVERIFY(
        m_http.waitForRequests(QStringLiteral("/staying.pdf"), stayingRequests + 1, kTimeoutMs));
    {
        WsClient leaving;
        QVERIFY(leaving.open(m_service.port()));
        leaving.send(printPdfFrame(m_http.url(QStringLiteral("/leaving.pdf")).toString()));
        QVERIFY(m_http.waitForRequests(QStringLiteral("/leaving.pdf"), requests + 1, kTimeoutMs));
        // No reply may come before leaving, which shows that the leaving download is still
        // running.
        QVERIFY(leaving.staysQuiet(200));
        leaving.close();
    }
    // The service drops the download with the handler instead of finishing it.
    QVERIFY(m_http.waitForDroppedByClient(dropped + 1, kTimeoutMs));
    QVERIFY(
        m_service.waitForCount(QStringLiteral("wsHandler destroy!"), handlersGone + 1, kTimeoutMs));
    // Released only after the drop has been seen, so a held response cannot finish the leaving
    // download first.
    m_http.release();
    QCOMPARE(m_client.nextJson(kTimeoutMs),
             reply(QStringLiteral("printPdf"), 1000, QStringLiteral("print success")));
    // Only the staying client's document prints.
    QCOMPARE(m_cups.waitForJobs(kQueue, before + 1, kTimeoutMs).size(), before + 1);
    QVERIFY(nothingPrinted(m_cups.jobCount()));
    QCOMPARE(m_http.droppedByClient(), dropped + 1);
    // Only the staying download made a job file; the leaving one ended before writing any.
    QCOMPARE(m_service.log().count(QStringLiteral("WSHandler#tempFilePath")), jobFilesMade + 1);
    QVERIFY(m_service.isRunning());
}

void TestPdfIntake::clientsLeavingWhileTheirDownloadsRun()
{
    // Each handler that goes takes its running downloads with it, on threads of the network's own
    // that are still busy with them: hundreds of times over, the service stays up.
    HttpServer::Route quick;
    quick.body = PdfFixture::pdf(1, QSizeF(40, 60));
    m_http.serve(QStringLiteral("/quick.pdf"), quick);
    // No such queue: nothing prints.
    const QString frame = printPdfFrame(m_http.url(QStringLiteral("/quick.pdf")).toString(),
                                        pageOptions(QStringLiteral("tsp-intake-none")));
    const QUrl service(QStringLiteral("ws://127.0.0.1:%1").arg(m_service.port()));
    const int before = m_cups.jobCount();

    for (int round = 0; round < kLeavingRounds; ++round) {
        // The sockets of a round are destroyed when the round ends, after every one of them has
        // disconnected.
        std::vector<std::unique_ptr<QWebSocket>> clients;
        int gone = 0;
        for (int i = 0; i < kLeavingClients; ++i) {
            QWebSocket *client = clients.emplace_back(std::make_unique<QWebSocket>()).get();
            // Once connected, a client sends its 10 frames and closes 0 to 9 ms later, often while
            // its downloads are still running.
            connect(client, &QWebSocket::connected, client, [client, frame] {
                for (int download = 0; download < kDownloadsPerClient; ++download)
                    client->sendTextMessage(frame);
                QTimer::singleShot(QRandomGenerator::global()->bounded(10), client, [client] {
                    client->close();
                });
            });
            connect(client, &QWebSocket::disconnected, client, [&gone] {
                ++gone;
            });
            client->open(service);
        }
        // The round ends only when all 30 clients have disconnected.
        QVERIFY2(QTest::qWaitFor(
                     [&gone] {
                         return gone == kLeavingClients;
                     },
                     kTimeoutMs),
                 qPrintable(QStringLiteral("round %1: %2 of %3 clients gone")
                                .arg(round)
                                .arg(gone)
                                .arg(kLeavingClients)));
        // The service must still be running after every round, not only after the last.
        QVERIFY2(m_service.isRunning(), qPrintable(m_service.log().right(2000)));
    }
    // ping and pong confirm that the service still answers after all rounds.
    m_client.send(QStringLiteral("ping"));
    QCOMPARE(m_client.next(kTimeoutMs), QStringLiteral("pong"));
    // The frames name a queue that does not exist, so no job is expected.
    QVERIFY(nothingPrinted(before));
}

void TestPdfIntake::oversizedDownloadIsRefused_data()
{
    QTest::addColumn<HttpServer::Route>("route");

    HttpServer::Route announced;
    announced.body = PdfFixture::pdf(1, QSizeF(40, 60));
    // The announced length is one byte over the limit and the body is held, so the refusal has to
    // come from the headers alone.
    announced.announcedLength = kLimit + 1;
    announced.hold = true;
    QTest::newRow("announced length") << announced;
    HttpServer::Route streamed;
    // 512 MiB with no announced length: the refusal can only come once the counted bytes pass the
    // limit.
    streamed.streamBytes = 2 * kLimit;
    QTest::newRow("no length, too many bytes") << streamed;
}

void TestPdfIntake::oversizedDownloadIsRefused()
{
    QFETCH(HttpServer::Route, route);

    const int dropped = m_http.droppedByClient();
    const int before = m_cups.jobCount();
    m_http.serve(QStringLiteral("/big.pdf"), route);
    m_client.send(printPdfFrame(m_http.url(QStringLiteral("/big.pdf")).toString()));
    QCOMPARE(m_client.nextJson(kTimeoutMs),
             reply(QStringLiteral("printPdf"), 2000,
                   QStringLiteral("fail: download file error: the document exceeds the limit of "
                                  "%1 bytes")
                       .arg(kLimit)));
    // Refused while it was still arriving.
    QVERIFY(m_http.waitForDroppedByClient(dropped + 1, kTimeoutMs));
    // Lets the held response go once the refusal is in.
    m_http.release();
    QVERIFY(nothingPrinted(before));
}

void TestPdfIntake::fullTempDirIsReported_data()
{
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<QString>("printer");
    QTest::addColumn<QString>("message");

    // The same text is expected for both commands when the temporary directory is full.
    const QString full = QStringLiteral("fail: create tempfile error: No space left on device");
    QTest::newRow("printBase64") << QStringLiteral("printBase64") << kQueue << full;
    QTest::newRow("printPdf") << QStringLiteral("printPdf") << kQueue << full;
    // A missing printer is told before a file that could not be written.
    QTest::newRow("printPdf, no such printer")
        << QStringLiteral("printPdf") << QStringLiteral("tsp-missing")
        << QStringLiteral("fail: tsp-missing printer not found!");
}

void TestPdfIntake::fullTempDirIsReported()
{
    QFETCH(QString, cmd);
    QFETCH(QString, printer);
    QFETCH(QString, message);

    ServiceProcess service;
    // A separate service whose temporary directory is a 1 MiB tmpfs; mounting it needs root.
    QVERIFY2(service.limitTempDir(kSmallTempDir), "cannot mount a tmpfs; this test needs root");
    service.setEnvironment(m_cups.environment());
    QVERIFY2(service.start(), qPrintable(service.log()));
    WsClient client;
    QVERIFY(client.open(service.port()));

    // A job that fits prints as ever.
    const QByteArray small = PdfFixture::pdf(1, QSizeF(40, 60), QRectF(5, 5, 10, 8));
    const int landed = int(m_cups.jobs(kQueue).size());
    // A small job first proves that the limited directory still works.
    client.send(printBase64Frame(small));
    QCOMPARE(client.nextJson(kTimeoutMs),
             reply(QStringLiteral("printBase64"), 1000, QStringLiteral("print success")));
    QCOMPARE(m_cups.waitForJobs(kQueue, landed + 1, kTimeoutMs).size(), landed + 1);
    // Waiting until its file is gone leaves the whole 1 MiB free for the big job.
    QVERIFY(service.waitForNoJobFiles(kTimeoutMs));

    // Any part of it would still print: MuPDF mends a cut-off document.
    const QByteArray big = small + '%' + QByteArray(kBigJob, 'x') + '\n';
    // The big job is the small document followed by a 2 MiB comment line.
    const int before = m_cups.jobCount();
    if (cmd == QLatin1String("printPdf")) {
        m_http.serve(QStringLiteral("/big.pdf"), big);
        client.send(
            printPdfFrame(m_http.url(QStringLiteral("/big.pdf")).toString(), pageOptions(printer)));
    } else {
        client.send(printBase64Frame(big, pageOptions(printer)));
    }
    // The reply expected for each row: a full temporary directory, or a missing printer reported
    // first.
    QCOMPARE(client.nextJson(kTimeoutMs), reply(cmd, 2000, message));
    QVERIFY(nothingPrinted(before));
    // A job file that could not be written whole must still be removed.
    QVERIFY2(service.waitForNoJobFiles(kTimeoutMs), qPrintable(service.jobFiles().join(' ')));
    QVERIFY(service.isRunning());
}

void TestPdfIntake::documentAtTheLimit_data()
{
    QTest::addColumn<bool>("chunked");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("message");

    const QString printed = QStringLiteral("print success");
    const QString refused =
        QStringLiteral("fail: download file error: the document exceeds the limit of %1 bytes")
            .arg(kLimit);
    // The boundary for both ways a body arrives: exactly kLimit bytes prints and kLimit + 1 is
    // refused, with a Content-Length header or chunked.
    QTest::newRow("at the limit, with a length") << false << kLimit << printed;
    QTest::newRow("at the limit, chunked") << true << kLimit << printed;
    QTest::newRow("a byte over, with a length") << false << kLimit + 1 << refused;
    QTest::newRow("a byte over, chunked") << true << kLimit + 1 << refused;
}

void TestPdfIntake::documentAtTheLimit()
{
    QFETCH(bool, chunked);
    QFETCH(qint64, size);
    QFETCH(QString, message);

    HttpServer::Route route;
    // The small document is padded to exactly `size` bytes, which the next line confirms.
    route.body = PdfFixture::padded(PdfFixture::pdf(1, QSizeF(40, 60), QRectF(5, 5, 10, 8)), size);
    QCOMPARE(route.body.size(), size);
    route.chunked = chunked;
    m_http.serve(QStringLiteral("/limit.pdf"), route);
    const int before = int(m_cups.jobs(kQueue).size());
    // Resident size before the download; resetting the peak makes VmHWM below show this download's
    // high mark only.
    const qint64 idle = m_service.statusKiB("VmRSS");
    ProcessInfo::resetPeak(m_service.pid());

    m_client.send(printPdfFrame(m_http.url(QStringLiteral("/limit.pdf")).toString()));
    const QJsonObject answer = m_client.nextJson(kTimeoutMs);
    // The growth must stay below kLimit / 1024 / 4 = 65,536 KiB, or 64 MiB, a quarter of the 256
    // MiB document.
    const qint64 grown = m_service.statusKiB("VmHWM") - idle;
    // Replaces the route with an empty body, so the test server no longer keeps the large one.
    m_http.serve(QStringLiteral("/limit.pdf"), QByteArray());
    QCOMPARE(answer.value(QStringLiteral("message")).toString(), message);
    QVERIFY2(grown < kDownloadPeakKiB,
             qPrintable(QStringLiteral("grown by %1 MiB").arg(grown / 1024)));
    // Which branch runs follows the reply that the row expects.
    if (answer.value(QStringLiteral("code")).toInt() == 1000) {
        const QList<PrintedJob> jobs = m_cups.waitForJobs(kQueue, before + 1, kTimeoutMs);
        QCOMPARE(jobs.size(), before + 1);
        QCOMPARE(PdfCheck::pageCount(jobs.last().file), 1);
    } else {
        // Nothing is printed beyond the jobs counted just now.
        QVERIFY(nothingPrinted(m_cups.jobCount()));
    }
}

void TestPdfIntake::passwordStaysOutOfTheLog_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message"); // what the reply's message starts with

    QTest::newRow("printed") << QStringLiteral("/doc.pdf") << QStringLiteral("print success");
    QTest::newRow("not found") << QStringLiteral("/missing.pdf")
                               << QStringLiteral("fail: download file error: ");
    // The redirect target carries its own user info, which must also stay out of the log.
    QTest::newRow("redirected to another password")
        << QStringLiteral("/to-doc") << QStringLiteral("print success");
}

void TestPdfIntake::passwordStaysOutOfTheLog()
{
    QFETCH(QString, path);
    QFETCH(QString, message);

    m_http.serve(QStringLiteral("/doc.pdf"), PdfFixture::pdf(1, QSizeF(40, 60)));
    // The redirect's Location header carries carol:hidden in the URL.
    QUrl target = m_http.url(QStringLiteral("/doc.pdf"));
    target.setUserInfo(QStringLiteral("carol:hidden"));
    HttpServer::Route redirect;
    redirect.status = 302;
    redirect.headers = {"Location: " + target.toEncoded()};
    m_http.serve(QStringLiteral("/to-doc"), redirect);

    QUrl url = m_http.url(path);
    // The requested URL carries alice:secret.
    url.setUserInfo(QStringLiteral("alice:secret"));
    // Only the log written from here on is checked.
    const qsizetype from = m_service.log().size();
    m_client.send(printPdfFrame(url.toString()));
    const QJsonObject answer = m_client.nextJson(kTimeoutMs);
    QVERIFY2(answer.value(QStringLiteral("message")).toString().startsWith(message),
             qPrintable(show(answer)));
    // A printed job's file is awaited only on success, so the log is complete before it is read.
    if (answer.value(QStringLiteral("code")).toInt() == 1000)
        QVERIFY(m_service.waitForNoJobFiles(kTimeoutMs));

    const QString log = m_service.log().mid(from);
    // The logged URL must equal the same URL without user info.
    QVERIFY2(log.contains(QStringLiteral("WSHandler#printPdf ===> url:  \"%1\"")
                              .arg(m_http.url(path).toString())),
             qPrintable(log));
    // None of the four user-info strings may appear anywhere in that part of the log.
    for (const QString &secret : {QStringLiteral("alice"), QStringLiteral("secret"),
                                  QStringLiteral("carol"), QStringLiteral("hidden")})
        QVERIFY2(!log.contains(secret), qPrintable(log));
}

QTEST_MAIN(TestPdfIntake)
#include "tst_pdfintake.moc"
