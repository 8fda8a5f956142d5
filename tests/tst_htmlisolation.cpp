// HTML jobs whose pages never finish, or would go on after their reply, against the real service:
// each is answered within the time limit, and none holds up or spoils the jobs after it; nor do
// many plain jobs in a row leave anything behind.
#include "HttpServer.h"
#include "ProcessInfo.h"
#include "ReplyPdf.h"
#include "ServiceProcess.h"
#include "WsClient.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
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
// How long the late answer is given to reach the finished page before the next job comes.
constexpr int arriveMs = 1500;
constexpr int manyJobs = 200;
constexpr int sampleEvery = 50;
// What the memory of the service may grow by over the jobs after the first sample: the web
// engine's heaps rise and fall by some 10 MiB; a page or a renderer left behind per job would
// take far more.
constexpr qint64 steadyGrowthKiB = 32 * 1024;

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

// A late answer to a finished page: held back until release(), readable from any origin.
HttpServer::Route lateAnswer(const QByteArray &body, const QByteArray &contentType)
{
    HttpServer::Route route;
    route.body = body;
    route.contentType = contentType;
    route.headers = {"Access-Control-Allow-Origin: *"};
    route.hold = true;
    return route;
}

QByteArray pngImage()
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

} // namespace

class HtmlIsolation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void manyJobsLeaveNothingBehind();
    void navigationAfterReplyDoesNotSpoilTheNextJob();
    void scriptBusyAfterReplyDoesNotHoldTheNextJob();
    void eventAfterReplyDoesNotHoldTheNextJob_data();
    void eventAfterReplyDoesNotHoldTheNextJob();
    void pageThatHoldsOnWhenLeftDoesNotHoldTheNextJob_data();
    void pageThatHoldsOnWhenLeftDoesNotHoldTheNextJob();
    void windowNameDoesNotReachTheNextJob();
    void pageThatNeverFinishesFailsAtTheLimit_data();
    void pageThatNeverFinishesFailsAtTheLimit();

private:
    // Another client's plain job, right after: converted, well within the time limit.
    void otherClientConvertsPromptly(const QString &marker);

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

void HtmlIsolation::otherClientConvertsPromptly(const QString &marker)
{
    WsClient other;
    QVERIFY(other.open(m_service.port()));
    QElapsedTimer clock;
    clock.start();
    const QJsonObject next = convert(other, QStringLiteral("<p>%1</p>").arg(marker));
    QVERIFY2(holds(next, marker), ReplyPdf::describe(next));
    QVERIFY2(clock.elapsed() < promptMs, qPrintable(QString::number(clock.elapsed())));
}

void HtmlIsolation::manyJobsLeaveNothingBehind()
{
    // Job after job, one at a time: each converts, and the service's processes and memory level
    // off. Shown in the log: the counts after the first job and after every sample.
    QList<int> processes;
    QList<qint64> memory;
    for (int job = 1; job <= manyJobs; ++job) {
        const QString marker = QStringLiteral("job-%1").arg(job);
        const QJsonObject reply = convert(m_client, QStringLiteral("<p>%1</p>").arg(marker));
        QVERIFY2(holds(reply, marker), ReplyPdf::describe(reply));
        if (job != 1 && job % sampleEvery != 0)
            continue;
        processes << int(m_service.descendants().size());
        memory << m_service.residentKiBWithDescendants();
        qInfo("after job %d: %d processes under the service, %lld MiB resident", job,
              processes.last(), memory.last() / 1024);
    }
    // From the second sample on, nothing is added per job.
    for (int sample = 2; sample < processes.size(); ++sample) {
        QCOMPARE(processes.at(sample), processes.at(1));
        QVERIFY2(memory.at(sample) - memory.at(1) < steadyGrowthKiB,
                 qPrintable(
                     QStringLiteral("%1 kB after %2 kB").arg(memory.at(sample)).arg(memory.at(1))));
    }
}

void HtmlIsolation::navigationAfterReplyDoesNotSpoilTheNextJob()
{
    // One client's page leaves for a page that answers a little later; another client's plain job
    // comes in just after the first one's reply. The page leaves once its own load is over: one
    // that leaves before fails its own job, which a busy machine would make it do now and then.
    const QString path = QStringLiteral("/elsewhere");
    const QString leaving = QStringLiteral("<script>window.onload = function () { setTimeout("
                                           "function () { location = '%1'; }, 0); };</script>")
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

void HtmlIsolation::eventAfterReplyDoesNotHoldTheNextJob_data()
{
    // Once loaded, the page waits for something that comes only after its reply: its handler
    // calls back, then spins for ever. %1 is the address of the late answer.
    QTest::addColumn<QString>("waits");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");

    QTest::newRow("image load")
        << QStringLiteral("var image = new Image(); image.onload = image.onerror = hostile; "
                          "image.src = '%1';")
        << pngImage() << QByteArray("image/png");
    QTest::newRow("fetch")
        << QStringLiteral("fetch('%1').then(function (r) { return r.text(); }).then(hostile);")
        << QByteArray("late") << QByteArray("text/plain");
    QTest::newRow("event stream message")
        << QStringLiteral("new EventSource('%1').onmessage = hostile;")
        << QByteArray("data: late\n\n") << QByteArray("text/event-stream");
    QTest::newRow("worker at work")
        << QStringLiteral("new Worker('data:text/javascript,' + encodeURIComponent("
                          "\"fetch('%1').then(function (r) { return r.text(); }).then(\" + "
                          "hostile + \");\"));")
        << QByteArray("late") << QByteArray("text/plain");
}

void HtmlIsolation::eventAfterReplyDoesNotHoldTheNextJob()
{
    QFETCH(QString, waits);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);

    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), '-');
    const QString late = QStringLiteral("/late-") + tag;
    const QString ran = QStringLiteral("/ran-") + tag;
    m_http.serve(late, lateAnswer(body, contentType));
    const QString page =
        QStringLiteral("<p>hostile %1</p><script>function hostile() { "
                       "var call = new XMLHttpRequest(); call.open('GET', '%2', false); "
                       "try { call.send(); } catch (e) {} for (;;) {} } "
                       "addEventListener('load', function () { %3 });</script>")
            .arg(tag, m_http.url(ran).toString(), waits.arg(m_http.url(late).toString()));
    const QJsonObject first = convert(m_client, page, promptMs);
    QVERIFY2(holds(first, tag), ReplyPdf::describe(first));
    QVERIFY(m_http.waitForRequests(late, 1, promptMs));

    // The answer comes once the page's job is answered; another client's plain job follows.
    m_http.release();
    QTest::qWait(arriveMs);
    otherClientConvertsPromptly(QStringLiteral("plain after ") + tag);
    if (QTest::currentTestFailed())
        return;

    // Nothing of the finished page ran, then or since.
    QCOMPARE(m_service.busyDescendants(1000), QList<qint64>());
    QCOMPARE(m_http.requests(ran), 0);
}

void HtmlIsolation::pageThatHoldsOnWhenLeftDoesNotHoldTheNextJob_data()
{
    QTest::addColumn<QString>("event");
    QTest::newRow("beforeunload") << QStringLiteral("beforeunload");
    QTest::newRow("pagehide") << QStringLiteral("pagehide");
}

void HtmlIsolation::pageThatHoldsOnWhenLeftDoesNotHoldTheNextJob()
{
    QFETCH(QString, event);

    // The page spins for ever once it is left: it is answered all the same, and so is the next.
    const QString page =
        QStringLiteral("<p>holding on %1</p><script>addEventListener('%1', function () { "
                       "for (;;) {} });</script>")
            .arg(event);
    const QJsonObject first = convert(m_client, page, promptMs);
    QVERIFY2(holds(first, QStringLiteral("holding on ") + event), ReplyPdf::describe(first));
    otherClientConvertsPromptly(QStringLiteral("plain after ") + event);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(m_service.busyDescendants(1000), QList<qint64>());
}

void HtmlIsolation::windowNameDoesNotReachTheNextJob()
{
    // A window's name outlives its documents: one client's page leaves a note in it, and the
    // next client's page shows what it finds there.
    const QJsonObject first = convert(
        m_client, QStringLiteral("<p>naming</p><script>window.name = 'note-for-later';</script>"));
    QVERIFY2(holds(first, QStringLiteral("naming")), ReplyPdf::describe(first));
    WsClient other;
    QVERIFY(other.open(m_service.port()));
    const QJsonObject next =
        convert(other, QStringLiteral("<p id=\"found\"></p><script>document.getElementById('found')"
                                      ".textContent = 'found [' + window.name + ']';</script>"));
    QVERIFY2(holds(next, QStringLiteral("found []")), qPrintable(ReplyPdf(next).text()));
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
