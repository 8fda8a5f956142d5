// HTML jobs whose pages never finish, or go on after their reply, against the real service: each
// is answered within the time limit, and none holds up or spoils the jobs after it.
#include "HttpServer.h"
#include "ProcessInfo.h"
#include "ReplyPdf.h"
#include "ServiceProcess.h"
#include "WsClient.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTest>

namespace {

constexpr int timeLimitMs = 30000;
constexpr int replyTimeoutMs = 30000;
// A job that a stuck or busy page must not hold up is answered within this: a conversion takes a
// few seconds at most on a loaded machine, a job held up waits for the time limit.
constexpr int promptMs = 15000;
// A page turns busy this long after its load: past its conversion, even on a loaded machine.
constexpr int busyAfterMs = 3000;
// How soon a page that still runs would show it once its time has come, on a loaded machine.
constexpr int quietMs = 3000;
constexpr quint32 seed = 20240612;

QString jobText(const QString &html)
{
    const QJsonObject pageSize{{QStringLiteral("width"), 100000},
                               {QStringLiteral("height"), 100000}};
    const QJsonObject request{
        {QStringLiteral("cmd"), QStringLiteral("html2Pdf")},
        {QStringLiteral("html"), html},
        {QStringLiteral("pageOptions"), QJsonObject{{QStringLiteral("pageSize"), pageSize}}}};
    return QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
}

QJsonObject convert(WsClient &client, const QString &html, int timeoutMs = replyTimeoutMs)
{
    client.send(jobText(html));
    return client.nextJson(timeoutMs);
}

// A successful reply whose PDF holds the marker.
bool holds(const QJsonObject &reply, const QString &marker)
{
    return reply.value(QStringLiteral("code")).toInt() == 1000 &&
           ReplyPdf(reply).text().contains(marker);
}

} // namespace

class HtmlIsolation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void navigationAfterReplyDoesNotSpoilTheNextJob();
    void scriptBusyAfterReplyDoesNotHoldTheNextJob();
    void pageThatNeverFinishesFailsAtTheLimit_data();
    void pageThatNeverFinishesFailsAtTheLimit();

private:
    HttpServer m_http;
    ServiceProcess m_service;
    WsClient m_client;
};

void HtmlIsolation::initTestCase()
{
    QVERIFY(m_http.start());
    HttpServer::Route never;
    never.delayMs = 10 * 60 * 1000;
    never.contentType = "image/png";
    m_http.serve(QStringLiteral("/never.png"), never);
    QVERIFY2(m_service.start(), qPrintable(m_service.log()));
    QVERIFY(m_client.open(m_service.port()));
    // The web engine's processes are up before anything is counted.
    QVERIFY(holds(convert(m_client, QStringLiteral("<p>warm</p>")), QStringLiteral("warm")));
}

void HtmlIsolation::cleanupTestCase()
{
    m_client.close();
    m_service.stop();
}

void HtmlIsolation::navigationAfterReplyDoesNotSpoilTheNextJob()
{
    // One client's page leaves for a page that answers a little later; another client's plain job
    // comes in just after the first one's reply.
    const QString path = QStringLiteral("/elsewhere");
    const QString leaving =
        QStringLiteral("<script>setTimeout(function () { location = '%1'; }, 0);</script>")
            .arg(m_http.url(path).toString());
    QRandomGenerator random(seed);
    WsClient other;
    QVERIFY(other.open(m_service.port()));
    for (int round = 0; round < 25; ++round) {
        HttpServer::Route slow;
        slow.body = "<p>elsewhere</p>";
        slow.contentType = "text/html";
        slow.delayMs = 20 + int(random.bounded(41));
        m_http.serve(path, slow);

        const QString marker = QStringLiteral("round-%1").arg(round);
        const QJsonObject left =
            convert(m_client, QStringLiteral("<p>leaving %1</p>").arg(marker) + leaving);
        QVERIFY2(holds(left, marker), ReplyPdf::describe(left));
        QTest::qWait(int(random.bounded(50)));
        const QJsonObject plain = convert(other, QStringLiteral("<p>plain %1</p>").arg(marker));
        QVERIFY2(holds(plain, marker), ReplyPdf::describe(plain));
    }
    // The pages never got to leave.
    QCOMPARE(m_http.requests(path), 0);
}

void HtmlIsolation::scriptBusyAfterReplyDoesNotHoldTheNextJob()
{
    // A while after its load, long after its reply, the page calls back and spins for ever.
    const QString called = QStringLiteral("/still-running");
    const QString page =
        QStringLiteral("<p>busy later</p><script>setTimeout(function () { "
                       "var call = new XMLHttpRequest(); call.open('GET', '%1', false); "
                       "try { call.send(); } catch (e) {} while (true) {} }, %2);</script>")
            .arg(m_http.url(called).toString())
            .arg(busyAfterMs);
    const QJsonObject first = convert(m_client, page);
    QVERIFY2(holds(first, QStringLiteral("busy later")), ReplyPdf::describe(first));

    // The finished page runs nothing.
    QVERIFY(!m_http.waitForRequests(called, 1, busyAfterMs + quietMs));
    QCOMPARE(m_service.busyDescendants(1000), QList<qint64>());
    QElapsedTimer clock;
    clock.start();
    const QJsonObject next = convert(m_client, QStringLiteral("<p>after the busy page</p>"));
    QVERIFY2(holds(next, QStringLiteral("after the busy page")), ReplyPdf::describe(next));
    QVERIFY2(clock.elapsed() < promptMs, qPrintable(QString::number(clock.elapsed())));
}

void HtmlIsolation::pageThatNeverFinishesFailsAtTheLimit_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<bool>("spins");

    QTest::newRow("endless script")
        << QStringLiteral("<p>stuck</p><script>while (true) {}</script>") << true;
    QTest::newRow("image that never loads")
        << QStringLiteral("<p>stuck</p><img src=\"%1\">").arg(m_http.url("/never.png").toString())
        << false;
}

void HtmlIsolation::pageThatNeverFinishesFailsAtTheLimit()
{
    QFETCH(QString, html);
    QFETCH(bool, spins);

    const int idleFiles = m_service.openFileCount();
    QVERIFY(idleFiles > 0);
    const QString queued = QStringLiteral("WSHandler::html2Pdf -> ");
    const int queuedBefore = int(m_service.log().count(queued));
    const int droppedBefore = m_http.droppedByClient();

    QElapsedTimer clock;
    clock.start();
    m_client.send(jobText(html));
    // Another client's jobs wait behind it, each with its open file.
    WsClient other;
    QVERIFY(other.open(m_service.port()));
    const QStringList behind{QStringLiteral("behind-1"), QStringLiteral("behind-2"),
                             QStringLiteral("behind-3")};
    for (const QString &marker : behind)
        other.send(jobText(QStringLiteral("<p>%1</p>").arg(marker)));
    QVERIFY(m_service.waitForCount(queued, queuedBefore + 4, replyTimeoutMs));
    QCOMPARE(m_service.jobFiles().size(), 4);

    qint64 renderer = 0;
    if (spins) {
        const QList<qint64> busy = m_service.busyDescendants(1000);
        QCOMPARE(busy.size(), 1);
        renderer = busy.first();
    }

    const QJsonObject failure = m_client.nextJson(timeLimitMs + 10000);
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(failure.value(QStringLiteral("cmd")).toString(), QStringLiteral("html2Pdf"));
    QCOMPARE(failure.value(QStringLiteral("code")).toInt(), 2000);
    QCOMPARE(failure.value(QStringLiteral("message")).toString(),
             QStringLiteral("fail: convert failed"));
    QVERIFY2(elapsed >= timeLimitMs && elapsed < timeLimitMs + 10000,
             qPrintable(QString::number(elapsed)));

    // The waiting jobs are answered in turn, the first at once on the fresh page.
    for (const QString &marker : behind) {
        const QJsonObject reply =
            other.nextJson(marker == behind.first() ? promptMs : replyTimeoutMs);
        QVERIFY2(holds(reply, marker), ReplyPdf::describe(reply));
    }

    // The stuck page went with its renderer, or with its request for the image.
    if (spins)
        QTRY_VERIFY_WITH_TIMEOUT(!ProcessInfo::isAlive(renderer), replyTimeoutMs);
    else
        QVERIFY(m_http.waitForDroppedByClient(droppedBefore + 1, replyTimeoutMs));
    QCOMPARE(m_service.busyDescendants(1000), QList<qint64>());

    other.close();
    QVERIFY(m_service.waitForNoJobFiles(replyTimeoutMs));
    QVERIFY2(
        QTest::qWaitFor(
            [&] {
                return m_service.openFileCount() <= idleFiles;
            },
            replyTimeoutMs),
        qPrintable(
            QStringLiteral("%1 open, %2 when idle").arg(m_service.openFileCount()).arg(idleFiles)));
}

QTEST_MAIN(HtmlIsolation)
#include "tst_htmlisolation.moc"
