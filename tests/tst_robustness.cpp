// Many clients at once against the real binary: valid commands, junk, huge frames and clients
// that hang up at any moment; pages far too big to print at full scale; a message too big to take
// in. The service must stay up, answer every request of the clients that stay exactly once, clean
// up its job files and not keep growing.

#include "CupsServer.h"
#include "HttpServer.h"
#include "PdfCheck.h"
#include "PdfFixture.h"
#include "PingProbe.h"
#include "ProcessInfo.h"
#include "RawWsClient.h"
#include "ServiceProcess.h"
#include "WsClient.h"

#include "protocol/Protocol.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTest>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

const QStringList kQueues = {"tsp-load-1", "tsp-load-2", "tsp-load-3", "tsp-load-4"};
constexpr quint32 kSeed = 20240611;
constexpr int kClients = 40;
constexpr int kRounds = 10;
// Rounds whose least resident size is taken, at the start (after the first round, which pays for
// start-up) and at the end of the soak.
constexpr int kFloorRounds = 4;
// What the floor of the last rounds may lie above that of the first ones. Without a leak it rose by
// 3 to 4 MiB; keeping 64 KiB for each printed page lifted it by some 23 MiB.
constexpr qint64 kFloorGrowthKiB = 16 * 1024;
constexpr int kActionsPerClient = 8;
constexpr int kRoundTimeoutMs = 40000;
constexpr int kHugeFrameBytes = 3 * 1024 * 1024;
constexpr int kPageMm = 40;
constexpr int kBigPages = 8;
// Far beyond what the service lets the pages it renders at once take.
constexpr qint64 kBigPagesPeakKiB = qint64(3) * 1024 * 1024;
const QSizeF kA0(841, 1189);
// What the service may take beyond its idle size while several hostile downloads run: all of them
// together less than one document of the largest size.
constexpr qint64 kHostilePeakKiB = Protocol::maxDocumentSize / 1024;
// A service past this is stopped before it takes the machine down.
constexpr qint64 kRunawayKiB = qint64(3) * 1024 * 1024;
constexpr int kHostileReplyMs = 45000;
// A hostile download given up holds nothing more: its connection is closed within this time, and
// then what the service holds grows by less than this over that time (a download stuck in its
// response head adds some 3 MiB a second).
constexpr int kGivenUpMs = 3000;
constexpr qint64 kGivenUpGrowthKiB = 8 * 1024;
// How long the clients that leave let their servers stream first.
constexpr int kLeaveAfterMs = 2000;
// What the service promises every other client meanwhile.
constexpr qint64 kPongMs = 1000;
const QRectF kA0Mark(100, 150, 200, 100);

enum class Action {
    Ping,
    GetPrinters,
    SetPrinter,
    PrintBase64,
    PrintPdf,
    Html2Pdf,
    PrintHtml,
    Malformed,
    Binary,
    HugeText,
    HugeHtml,
};

// The reply class a request is matched by: "cmd" where the reply has one.
QString replyClass(Action action)
{
    switch (action) {
    case Action::Ping:
        return QStringLiteral("pong");
    case Action::GetPrinters:
        return QStringLiteral("getPrinters");
    case Action::SetPrinter:
        return QStringLiteral("setPrinter");
    case Action::PrintBase64:
        return QStringLiteral("printBase64");
    case Action::PrintPdf:
        return QStringLiteral("printPdf");
    case Action::Html2Pdf:
    case Action::HugeHtml:
        return QStringLiteral("html2Pdf");
    case Action::PrintHtml:
        return QStringLiteral("printHtml");
    case Action::Malformed:
    case Action::HugeText:
        return QStringLiteral("invalid");
    case Action::Binary:
        return QStringLiteral("binary");
    }
    return QString();
}

struct Shared
{
    int port = 0;
    QString pdfBase64;
    QString slowPdfUrl;
    QString hugeText;
    QString hugeHtml;
};

QJsonObject printOptions(const QString &queue)
{
    return {{"printer", queue},
            {"copies", 1},
            {"printLayout", 0},
            {"mWidth", kPageMm},
            {"mHeight", kPageMm},
            {"pageSize", QJsonObject{{"width", kPageMm * 1000}, {"height", kPageMm * 1000}}}};
}

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// With the allocator's mmap threshold fixed at 128 KiB, bigger blocks come from the system and go
// back to it when freed. Left alone, the allocator raises that threshold as such blocks are freed
// and keeps them for reuse, and what a round leaves resident swings by some 50 MiB from round to
// round; fixed, what stays is what the service holds plus a few MiB.
void keepBigBlocksOutOfTheHeap(ServiceProcess &service)
{
    QString tunables = qEnvironmentVariable("GLIBC_TUNABLES");
    if (!tunables.isEmpty())
        tunables += QLatin1Char(':');
    service.setEnvironment(QStringLiteral("GLIBC_TUNABLES"),
                           tunables + QStringLiteral("glibc.malloc.mmap_threshold=131072"));
}

// The least of `count` values from `from` on: buffers that happen to be alive when one round is
// measured lift that round alone, a leak lifts every later one.
qint64 floorOf(const QList<qint64> &values, qsizetype from, qsizetype count)
{
    const QList<qint64> window = values.mid(from, count);
    return *std::min_element(window.cbegin(), window.cend());
}

QString joined(const QList<qint64> &values)
{
    QStringList texts;
    for (qint64 value : values)
        texts << QString::number(value);
    return texts.join(QStringLiteral(", "));
}

// The service on a CUPS server of its own that holds the first queue.
bool startOnFirstQueue(CupsServer &cups, ServiceProcess &service)
{
    if (!cups.start({kQueues.first()}))
        return false;
    service.setEnvironment(cups.environment());
    return service.start();
}

// One client: sends its script with small random pauses, checks each reply, and, if it is a
// quitter, hangs up at a random moment.
class LoadClient : public QObject
{
public:
    LoadClient(int id, const Shared &shared, QRandomGenerator &random, bool quitter,
               bool sendsHugeText, bool sendsHugeHtml)
        : m_id(id), m_shared(shared), m_socket(origin(random)), m_quitter(quitter)
    {
        if (quitter) {
            // Something slow in flight when it hangs up: a download and queued conversions.
            m_script << Action::PrintPdf << Action::Html2Pdf << Action::PrintHtml;
            m_quitAfterMs = 50 + int(random.bounded(1500));
            m_abort = random.bounded(2) == 0;
        }
        if (sendsHugeText)
            m_script << Action::HugeText;
        if (sendsHugeHtml)
            m_script << Action::HugeHtml;
        while (m_script.size() < kActionsPerClient)
            m_script << randomAction(random);
        for (int i = 0; i < m_script.size(); ++i)
            m_pauses << int(random.bounded(80));
        m_queue = kQueues.at(int(random.bounded(kQueues.size())));

        connect(&m_socket, &QWebSocket::connected, this, &LoadClient::sendNext);
        connect(&m_socket, &QWebSocket::textMessageReceived, this, &LoadClient::onReply);
        connect(&m_socket, &QWebSocket::disconnected, this, [this] {
            if (!m_gone)
                problem(QStringLiteral("connection dropped by the service"));
            m_gone = true;
        });
    }

    ~LoadClient() override
    {
        // The socket reports its disconnection while it is destroyed, after the fields declared
        // behind it are gone.
        QObject::disconnect(&m_socket, nullptr, this, nullptr);
    }

    void start()
    {
        m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_shared.port)));
        if (m_quitter) {
            QTimer::singleShot(m_quitAfterMs, this, [this] {
                m_gone = true;
                if (m_abort || m_socket.state() != QAbstractSocket::ConnectedState)
                    m_socket.abort();
                else
                    m_socket.close();
            });
        }
    }

    bool isQuitter() const { return m_quitter; }
    bool isDone() const
    {
        // A stayer that lost its connection is done too; its missing replies are reported.
        return m_gone || (m_next == m_script.size() && m_received == m_expected);
    }
    const QMap<QString, int> &expected() const { return m_expected; }
    const QMap<QString, int> &received() const { return m_received; }
    const QStringList &problems() const { return m_problems; }
    int printJobs() const
    {
        return m_expected.value("printBase64") + m_expected.value("printPdf") +
               m_expected.value("printHtml");
    }

private:
    static QString origin(QRandomGenerator &random)
    {
        static const QStringList origins = {QString(), "http://127.0.0.1:8080", "http://localhost"};
        return origins.at(int(random.bounded(origins.size())));
    }

    static Action randomAction(QRandomGenerator &random)
    {
        // Weighted: mostly cheap commands, some print and conversion jobs, some junk.
        static const std::vector<std::pair<Action, int>> weights = {
            {Action::Ping, 6},        {Action::GetPrinters, 4}, {Action::SetPrinter, 2},
            {Action::PrintBase64, 2}, {Action::PrintPdf, 1},    {Action::Html2Pdf, 2},
            {Action::PrintHtml, 1},   {Action::Malformed, 4},   {Action::Binary, 2}};
        int total = 0;
        for (const auto &weight : weights)
            total += weight.second;
        int pick = int(random.bounded(total));
        for (const auto &[action, weight] : weights) {
            if (pick < weight)
                return action;
            pick -= weight;
        }
        return Action::Ping;
    }

    void problem(const QString &text)
    {
        m_problems << QStringLiteral("client %1: %2").arg(m_id).arg(text);
    }

    void sendNext()
    {
        if (m_gone || m_next >= m_script.size())
            return;
        QTimer::singleShot(m_pauses.at(m_next), this, [this] {
            if (m_gone)
                return;
            send(m_script.at(m_next));
            ++m_next;
            sendNext();
        });
    }

    void send(Action action)
    {
        static const QStringList junk = {
            "",      "{",  "[1,2]",        "\"text\"",           "PING",
            "ping ", "{}", "{\"cmd\":42}", "{\"cmd\":\"nope\"}", "{\"cmd\":\"getPrinters\"} x"};
        ++m_expected[replyClass(action)];
        if (action == Action::Html2Pdf || action == Action::HugeHtml)
            m_conversions << action;
        switch (action) {
        case Action::Ping:
            m_socket.sendTextMessage(QStringLiteral("ping"));
            break;
        case Action::GetPrinters:
            m_socket.sendTextMessage(compact({{"cmd", "getPrinters"}}));
            break;
        case Action::SetPrinter:
            m_socket.sendTextMessage(compact({{"cmd", "setPrinter"}, {"printerName", m_queue}}));
            break;
        case Action::PrintBase64:
            sendJob(action, "data", m_shared.pdfBase64);
            break;
        case Action::PrintPdf:
            sendJob(action, "url", m_shared.slowPdfUrl);
            break;
        case Action::Html2Pdf:
        case Action::PrintHtml:
            sendJob(action, "html",
                    QStringLiteral("<html><body><p>client %1</p></body></html>").arg(m_id));
            break;
        case Action::Malformed:
            m_socket.sendTextMessage(junk.at(m_next % junk.size()));
            break;
        case Action::Binary:
            m_socket.sendBinaryMessage(QByteArray(1024 * (m_next + 1), char(m_id)));
            break;
        case Action::HugeText:
            m_socket.sendTextMessage(m_shared.hugeText);
            break;
        case Action::HugeHtml:
            sendJob(action, "html", m_shared.hugeHtml);
            break;
        }
    }

    // A job command with the document in `field` and the client's page options.
    void sendJob(Action action, const char *field, const QString &value)
    {
        m_socket.sendTextMessage(compact({{"cmd", replyClass(action)},
                                          {QLatin1String(field), value},
                                          {"pageOptions", printOptions(m_queue)}}));
    }

    void onReply(const QString &frame)
    {
        if (m_gone)
            return;
        if (frame == QLatin1String("pong")) {
            ++m_received["pong"];
            return;
        }
        const QJsonObject reply = QJsonDocument::fromJson(frame.toUtf8()).object();
        const QString cmd = reply.value("cmd").toString();
        const int code = reply.value("code").toInt();
        const QString message = reply.value("message").toString();
        QString cls = cmd;
        if (cmd.isEmpty()) {
            if (message == QLatin1String("binary message not support."))
                cls = QStringLiteral("binary");
            else if (message.startsWith("fail: params invalid: ") ||
                     message.startsWith("fail: cmd invalid: "))
                cls = QStringLiteral("invalid");
        }
        if (cls.isEmpty() || !m_expected.contains(cls)) {
            problem("unexpected reply " + frame.left(200));
            return;
        }
        ++m_received[cls];

        bool ok = true;
        if (cls == QLatin1String("invalid") || cls == QLatin1String("binary")) {
            ok = code == 2000;
        } else if (cls == QLatin1String("getPrinters")) {
            ok = code == 1000 && reply.value("data").toArray().contains(QJsonValue(m_queue));
        } else if (cls == QLatin1String("setPrinter")) {
            ok = code == 1000 && message == "set printName: " + m_queue;
        } else if (cls == QLatin1String("html2Pdf")) {
            // Conversions of one client are answered in the order they were asked for.
            const Action asked =
                m_conversions.isEmpty() ? Action::Html2Pdf : m_conversions.takeFirst();
            if (asked == Action::Html2Pdf)
                ok = code == 1000 && reply.value("data").toString().startsWith("JVBERi");
            else
                ok = code == 1000 || code == 2000;
        } else {
            ok = code == 1000 && message == QLatin1String("print success");
        }
        if (!ok)
            problem("bad reply " + frame.left(300));
    }

    int m_id;
    const Shared &m_shared;
    QWebSocket m_socket;
    bool m_quitter;
    bool m_abort = false;
    int m_quitAfterMs = 0;
    QString m_queue;
    QList<Action> m_script;
    QList<int> m_pauses;
    QList<Action> m_conversions;
    int m_next = 0;
    bool m_gone = false;
    QMap<QString, int> m_expected;
    QMap<QString, int> m_received;
    QStringList m_problems;
};

} // namespace

class tst_Robustness : public QObject
{
    Q_OBJECT

private slots:
    void manyClientsWithFaults();
    void bigPagesAtOnce();
    void oversizedMessageClosesOnlyItsClient();
    void hostileDownloadsAtOnce_data();
    void hostileDownloadsAtOnce();
};

void tst_Robustness::manyClientsWithFaults()
{
    QElapsedTimer clock;
    clock.start();
    CupsServer cups;
    QVERIFY(cups.start(kQueues));
    HttpServer http;
    QVERIFY(http.start());
    const QByteArray pdf =
        PdfFixture::pdf(1, QSizeF(kPageMm, kPageMm), QRectF(5, 5, kPageMm / 2, kPageMm / 2));
    // Slow enough that clients hang up while their downloads run.
    HttpServer::Route slow;
    slow.body = pdf;
    slow.delayMs = 1500;
    http.serve("/slow.pdf", slow);

    ServiceProcess service;
    service.setEnvironment(cups.environment());
    keepBigBlocksOutOfTheHeap(service);
    QVERIFY2(service.start(), qPrintable(service.log()));

    Shared shared;
    shared.port = service.port();
    shared.pdfBase64 = QString::fromLatin1(pdf.toBase64());
    shared.slowPdfUrl = http.url("/slow.pdf").toString();
    shared.hugeText = QString(kHugeFrameBytes, QLatin1Char('x'));
    shared.hugeHtml = "<html><body><!--" + QString(kHugeFrameBytes, QLatin1Char('y')) +
                      "--><p>huge</p></body></html>";

    QRandomGenerator random(kSeed);
    QList<qint64> resident{service.statusKiB("VmRSS")};
    qInfo("started, VmRSS %lld KiB", resident.first());
    int stayersPrintJobs = 0;

    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<LoadClient>> clients;
        for (int i = 0; i < kClients; ++i) {
            const bool quitter = random.bounded(3) == 0;
            clients.push_back(std::make_unique<LoadClient>(round * kClients + i, shared, random,
                                                           quitter, i == 0, i == 1));
        }
        for (auto &client : clients)
            client->start();

        const bool settled = QTest::qWaitFor(
            [&clients] {
                for (const auto &client : clients) {
                    if (!client->isDone())
                        return false;
                }
                return true;
            },
            kRoundTimeoutMs);
        // Late extra replies would show up here.
        QTest::qWait(300);

        QStringList problems;
        for (const auto &client : clients) {
            problems << client->problems();
            if (client->isQuitter())
                continue;
            stayersPrintJobs += client->printJobs();
            if (client->received() != client->expected()) {
                QStringList counts;
                for (auto it = client->expected().cbegin(); it != client->expected().cend(); ++it)
                    counts << QStringLiteral("%1 %2/%3")
                                  .arg(it.key())
                                  .arg(client->received().value(it.key()))
                                  .arg(it.value());
                problems << QStringLiteral("round %1: replies (got/asked): %2")
                                .arg(round)
                                .arg(counts.join(", "));
            }
        }
        QVERIFY2(settled && problems.isEmpty(),
                 qPrintable(problems.mid(0, 20).join('\n') + "\n" + service.log().right(4000)));
        // Destroying a client closes its connection.
        clients.clear();

        QVERIFY2(service.isRunning(), qPrintable(service.log().right(4000)));
        QVERIFY2(service.waitForNoJobFiles(30000), qPrintable(service.jobFiles().join(", ")));
        QTest::qWait(500);
        resident << service.statusKiB("VmRSS");
        qInfo("round %d done after %lld ms, VmRSS %lld KiB", round, clock.elapsed(),
              resident.last());
    }

    // Downloads of clients that hung up were abandoned, not finished.
    QVERIFY(http.droppedByClient() > 0);

    // Still up and serving, the converter included.
    WsClient probe;
    QVERIFY(probe.open(service.port()));
    probe.send("ping");
    QCOMPARE(probe.next(), QStringLiteral("pong"));
    probe.send(compact({{"cmd", "html2Pdf"},
                        {"html", "<p>after the storm</p>"},
                        {"pageOptions", printOptions(kQueues.first())}}));
    const QJsonObject converted = probe.nextJson(30000);
    QCOMPARE(converted.value("message").toString(), QStringLiteral("convert success"));
    probe.close();

    // Every print the clients that stayed were told about reached a queue.
    const auto landed = [&cups] {
        int count = 0;
        for (const QString &queue : kQueues)
            count += int(cups.jobs(queue).size());
        return count;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(
        landed() >= stayersPrintJobs,
        qPrintable(QStringLiteral("%1 of %2 jobs landed").arg(landed()).arg(stayersPrintJobs)),
        60000);
    QVERIFY2(service.isRunning(), qPrintable(service.log().right(4000)));

    // The first round pays for start-up; later rounds must not keep adding.
    const qint64 early = floorOf(resident, 1, kFloorRounds);
    const qint64 late = floorOf(resident, resident.size() - kFloorRounds, kFloorRounds);
    QVERIFY2(late - early < kFloorGrowthKiB,
             qPrintable(QStringLiteral("VmRSS per round (KiB): %1").arg(joined(resident))));
    service.stop();
}

void tst_Robustness::bigPagesAtOnce()
{
    CupsServer cups;
    ServiceProcess service;
    QVERIFY2(startOnFirstQueue(cups, service), qPrintable(service.log()));
    ProcessInfo::resetPeak(service.pid());

    // Each A0 page on A4 paper, from a client of its own.
    const QString frame = compact(
        {{"cmd", "printBase64"},
         {"data", QString::fromLatin1(PdfFixture::pdf(1, kA0, kA0Mark).toBase64())},
         {"pageOptions",
          QJsonObject{
              {"printer", kQueues.first()}, {"copies", 1}, {"mWidth", 210}, {"mHeight", 297}}}});
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < kBigPages; ++i) {
        clients.push_back(std::make_unique<WsClient>());
        QVERIFY(clients.back()->open(service.port()));
    }
    for (auto &client : clients)
        client->send(frame);
    for (auto &client : clients)
        QCOMPARE(client->nextJson(30000).value("message").toString(),
                 QStringLiteral("print success"));

    // Every job prints or tells the local user why it did not.
    const auto ended = [&service] {
        return service.log().count("PrintService printed") +
               service.log().count("message box: \"error\" \"cannot render page: ");
    };
    QTRY_VERIFY2_WITH_TIMEOUT(ended() == kBigPages, qPrintable(service.log().right(3000)), 120000);
    QVERIFY2(service.isRunning(), qPrintable(service.log().right(3000)));
    const qint64 peak = service.statusKiB("VmHWM");
    QVERIFY2(peak < kBigPagesPeakKiB, qPrintable(QStringLiteral("peak %1 MiB").arg(peak / 1024)));
    QVERIFY(service.waitForNoJobFiles(30000));

    const int printed = int(service.log().count("PrintService printed"));
    const QList<PrintedJob> jobs = cups.waitForJobs(kQueues.first(), printed, 60000);
    QCOMPARE(jobs.size(), printed);
    // The page's width fills the paper's.
    const double scale = 210 / kA0.width();
    const QRectF expected(kA0Mark.topLeft() * scale, kA0Mark.size() * scale);
    for (const PrintedJob &job : jobs) {
        QCOMPARE(PdfCheck::pageCount(job.file), 1);
        const QRectF mark = PdfCheck::markMm(job.file, 1);
        QVERIFY2((mark.topLeft() - expected.topLeft()).manhattanLength() < 2 &&
                     (mark.bottomRight() - expected.bottomRight()).manhattanLength() < 2,
                 qPrintable(QStringLiteral("mark at %1, %2 mm").arg(mark.x()).arg(mark.y())));
    }
    service.stop();
}

void tst_Robustness::oversizedMessageClosesOnlyItsClient()
{
    CupsServer cups;
    ServiceProcess service;
    QVERIFY2(startOnFirstQueue(cups, service), qPrintable(service.log()));
    WsClient other;
    QVERIFY(other.open(service.port()));

    // Only the start of it is ever sent: the frame's head announces one byte too many.
    RawWsClient client;
    QVERIFY(client.open(service.port()));
    client.sendFrameStart(quint64(Protocol::maxMessageSize) + 1,
                          R"({"cmd":"printBase64","data":")" + QByteArray(64 * 1024, 'A'));
    QCOMPARE(client.waitForCloseCode(), 1009);
    QVERIFY(client.waitForDisconnected());

    other.send("ping");
    QCOMPARE(other.next(), QStringLiteral("pong"));
    other.send(compact({{"cmd", "getPrinters"}}));
    QCOMPARE(other.nextJson().value("data").toArray(), QJsonArray{kQueues.first()});
    QVERIFY(service.isRunning());
    service.stop();
}

void tst_Robustness::hostileDownloadsAtOnce_data()
{
    QTest::addColumn<HttpServer::Route>("route");
    QTest::addColumn<int>("servers");
    // Empty: the clients leave before their replies, and their requests reach the servers through
    // a redirect.
    QTest::addColumn<QString>("message");
    QTest::addColumn<qint64>("peakKiB"); // what the service may take beyond its idle size

    const QString download = QStringLiteral("fail: download file error: ");
    HttpServer::Route endlessBody;
    endlessBody.chunked = true;
    endlessBody.streamBytes = HttpServer::endless;
    QTest::newRow("endless chunked bodies")
        << endlessBody << 6 << download + Protocol::tooLargeText() << kHostilePeakKiB;
    // A head is bounded in time, not in size: Qt holds all of it until the 30 s stall timeout gives
    // it up, some 100 MiB here (Qt reads it as fast as a CPU makes system calls). Each stays below
    // the limit of a document.
    const int heads = 4;
    const qint64 headPeakKiB = heads * Protocol::maxDocumentSize / 1024;
    HttpServer::Route endlessStatus;
    endlessStatus.endlessHead = "HTTP/1.1 200 ";
    QTest::newRow("endless status lines")
        << endlessStatus << heads << download + QStringLiteral("Operation canceled") << headPeakKiB;
    HttpServer::Route endlessHeader;
    endlessHeader.endlessHead = "HTTP/1.1 200 OK\r\nX-Filler: ";
    QTest::newRow("endless header lines")
        << endlessHeader << heads << download + QStringLiteral("Operation canceled") << headPeakKiB;
    QTest::newRow("endless status lines behind redirects, the clients leave")
        << endlessStatus << heads << QString() << headPeakKiB;
}

void tst_Robustness::hostileDownloadsAtOnce()
{
    QFETCH(HttpServer::Route, route);
    QFETCH(int, servers);
    QFETCH(QString, message);
    QFETCH(qint64, peakKiB);

    CupsServer cups;
    ServiceProcess service;
    QVERIFY2(startOnFirstQueue(cups, service), qPrintable(service.log()));
    PingProbe probe;
    QVERIFY(probe.open(service.port()));
    HttpServer redirector;
    QVERIFY(redirector.start());
    std::vector<std::unique_ptr<HttpServer>> hosts;
    std::vector<std::unique_ptr<WsClient>> clients;
    QStringList urls;
    for (int i = 0; i < servers; ++i) {
        hosts.push_back(std::make_unique<HttpServer>());
        QVERIFY(hosts.back()->start());
        hosts.back()->serve("/doc.pdf", route);
        urls << hosts.back()->url("/doc.pdf").toString();
        if (message.isEmpty()) {
            HttpServer::Route redirect;
            redirect.status = 302;
            redirect.headers = {"Location: " + urls.last().toLatin1()};
            const QString path = QStringLiteral("/to-%1").arg(i);
            redirector.serve(path, redirect);
            urls.last() = redirector.url(path).toString();
        }
        clients.push_back(std::make_unique<WsClient>());
        QVERIFY(clients.back()->open(service.port()));
    }
    QTimer runaway;
    connect(&runaway, &QTimer::timeout, this, [&service] {
        if (service.statusKiB("VmRSS") > kRunawayKiB)
            service.kill();
    });
    runaway.start(100);
    const qint64 idle = service.statusKiB("VmRSS");
    ProcessInfo::resetPeak(service.pid());

    for (std::size_t i = 0; i < clients.size(); ++i)
        clients[i]->send(compact({{"cmd", "printPdf"},
                                  {"url", urls.at(int(i))},
                                  {"pageOptions", printOptions(kQueues.first())}}));
    QStringList answers;
    if (message.isEmpty()) {
        for (auto &host : hosts)
            QVERIFY(host->waitForRequests("/doc.pdf", 1, kHostileReplyMs));
        QTest::qWait(kLeaveAfterMs);
        // Their downloads go with their handlers.
        clients.clear();
    } else {
        for (auto &client : clients)
            answers << client->nextJson(kHostileReplyMs).value("message").toString();
    }
    const qint64 grown = service.statusKiB("VmHWM") - idle;
    qInfo("grown by %lld MiB until the downloads were given up", grown / 1024);
    QVERIFY2(answers == QStringList(qsizetype(clients.size()), message),
             qPrintable(answers.join('\n')));

    // Given up, the downloads hold nothing more while their servers would go on sending, and their
    // connections are closed.
    QTest::qWait(kGivenUpMs);
    const qint64 settled = service.statusKiB("VmRSS");
    QTest::qWait(kGivenUpMs);
    const qint64 later = service.statusKiB("VmRSS");
    qInfo("VmRSS %lld MiB, %lld MiB %d ms later", settled / 1024, later / 1024, kGivenUpMs);
    QVERIFY2(later - settled < kGivenUpGrowthKiB,
             qPrintable(QStringLiteral("grew from %1 to %2 MiB after the downloads were given up")
                            .arg(settled / 1024)
                            .arg(later / 1024)));
    for (auto &host : hosts)
        QCOMPARE(host->droppedByClient(), 1);

    // The clients that got their replies leave: their handlers go, network managers and all.
    clients.clear();
    QTest::qWait(2000);
    qInfo("longest pong %lld ms", probe.longestWaitMs());
    QVERIFY2(probe.longestWaitMs() < kPongMs,
             qPrintable(QStringLiteral("a pong took %1 ms").arg(probe.longestWaitMs())));
    QVERIFY2(grown < peakKiB, qPrintable(QStringLiteral("grown by %1 MiB").arg(grown / 1024)));
    hosts.clear();
    QVERIFY(service.waitForNoJobFiles(30000));
    QVERIFY2(service.isRunning(), qPrintable(service.log().right(3000)));
    service.stop();
}

QTEST_MAIN(tst_Robustness)
#include "tst_robustness.moc"
