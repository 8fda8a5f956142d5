#include "ServiceProcess.h"
#include "WsClient.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTest>

#include <algorithm>
#include <limits>

// The real binary from start to stop: single instance, UI language, settings and port.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void secondInstance();
    void staleGuard();
    void staleGuardWithReusedPid();
    void language_data();
    void language();
    void storedPrinter();
    void defaultPort();
    void portOutOfRange_data();
    void portOutOfRange();
    void portInUse();
};

namespace {

constexpr int kDefaultPort = ServiceProcess::defaultPort;
constexpr int kRefusalAttempts = 3;
constexpr qint64 kRefusalMs = 1000;
// The tests that need the default port hold its CTest resource lock; a program outside this run
// may still hold the port.
const char *const kDefaultPortTaken = "port 54322 is taken by another program; the tests of the "
                                      "default port need it free";

bool defaultPortFree()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::Any, kDefaultPort);
}

QString sendAndReceive(int port, const QString &frame)
{
    WsClient client;
    if (!client.open(port))
        return QString();
    client.send(frame);
    const QString reply = client.next();
    client.close();
    return reply;
}

} // namespace

void TestStartup::secondInstance()
{
    ServiceProcess first;
    QVERIFY2(first.start(), qPrintable(first.log()));

    ServiceProcess second;
    second.shareTempDirWith(first);
    second.setEnvironment(QStringLiteral("LANGUAGE"), QStringLiteral("zh_CN"));
    second.setSetting(QStringLiteral("port"), ServiceProcess::freePort());
    // The first instance is alive: refused at once, without waiting for it to go. Waiting would
    // take the 2 s that an instance which has just died is given to let go of the guard; a start
    // takes some 100 ms on a loaded machine. A cold file cache or a busy moment can slow one
    // start, not all of them.
    qint64 fastest = std::numeric_limits<qint64>::max();
    for (int attempt = 0; attempt < kRefusalAttempts; ++attempt) {
        QElapsedTimer elapsed;
        elapsed.start();
        second.launch();
        QVERIFY(second.waitForExit(15000));
        fastest = std::min(fastest, elapsed.elapsed());
    }
    QVERIFY2(fastest < kRefusalMs, qPrintable(QString::number(fastest)));
    const QString log = second.log();
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    // No translation is loaded yet, whatever the UI language.
    QVERIFY2(log.contains(QStringLiteral("\"alert!\"")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("\"only singleton required.\"")), qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("listen")), qPrintable(log));
    QVERIFY(!log.contains(QStringLiteral("loadPrinter#")));

    // The first instance is not disturbed.
    QVERIFY(first.isRunning());
    QCOMPARE(sendAndReceive(first.port(), QStringLiteral("ping")), QStringLiteral("pong"));
}

void TestStartup::staleGuard()
{
    ServiceProcess first;
    QVERIFY2(first.start(), qPrintable(first.log()));
    first.kill();
    // The guard outlives a killed process.
    QCOMPARE(first.guardFiles().size(), 1);

    // Started at once after the one before was killed, each time: a process that has just
    // died may still be counted on the guard for a moment.
    for (int round = 0; round < 5; ++round) {
        ServiceProcess next;
        next.shareTempDirWith(first);
        QVERIFY2(next.start(), qPrintable(next.log()));
        QCOMPARE(sendAndReceive(next.port(), QStringLiteral("ping")), QStringLiteral("pong"));
        next.kill();
    }

    ServiceProcess last;
    last.shareTempDirWith(first);
    QVERIFY2(last.start(), qPrintable(last.log()));
    QCOMPARE(sendAndReceive(last.port(), QStringLiteral("ping")), QStringLiteral("pong"));
    // The last one's guard is a live one again.
    ServiceProcess other;
    other.shareTempDirWith(first);
    other.launch();
    QVERIFY2(other.waitForExit(15000), qPrintable(other.log()));
    QCOMPARE(other.exitStatus(), QProcess::NormalExit);
    QCOMPARE(other.exitCode(), 0);
    QVERIFY2(other.log().contains(QStringLiteral("only singleton required.")),
             qPrintable(other.log()));
}

void TestStartup::staleGuardWithReusedPid()
{
    ServiceProcess first;
    QVERIFY2(first.start(), qPrintable(first.log()));
    if (!first.holdsGuard())
        QSKIP("the service ran without a guard: its System V key was taken");
    first.kill();
    // The guard's maker runs (this test), but nobody holds the guard: no instance runs.
    QVERIFY(first.giveGuardToThisProcess());

    ServiceProcess next;
    next.shareTempDirWith(first);
    QVERIFY2(next.start(), qPrintable(next.log()));
    QCOMPARE(sendAndReceive(next.port(), QStringLiteral("ping")), QStringLiteral("pong"));
}

void TestStartup::language_data()
{
    QTest::addColumn<QString>("languages");
    QTest::addColumn<QString>("cmdInvalid");
    QTest::addColumn<QString>("setPrinter");
    QTest::addColumn<QString>("binary");

    const QString english[] = {QStringLiteral("cmd invalid: "), QStringLiteral("set printName: "),
                               QStringLiteral("binary message not support.")};
    const QString chinese[] = {QStringLiteral("命令无效："), QStringLiteral("设置打印机："),
                               QStringLiteral("不支持二进制传输模式")};

    QTest::newRow("en_US") << "en_US" << english[0] << english[1] << english[2];
    QTest::newRow("zh_CN") << "zh_CN" << chinese[0] << chinese[1] << chinese[2];
    QTest::newRow("en_US then zh_CN") << "en_US:zh_CN" << chinese[0] << chinese[1] << chinese[2];
    QTest::newRow("zh_TW") << "zh_TW" << english[0] << english[1] << english[2];
    // Each UI language is looked up by the name of its locale.
    QTest::newRow("zh") << "zh" << chinese[0] << chinese[1] << chinese[2];
    QTest::newRow("zh-Hans-CN") << "zh-Hans-CN" << chinese[0] << chinese[1] << chinese[2];
    QTest::newRow("zh-HK") << "zh-HK" << english[0] << english[1] << english[2];
}

void TestStartup::language()
{
    QFETCH(QString, languages);
    QFETCH(QString, cmdInvalid);
    QFETCH(QString, setPrinter);
    QFETCH(QString, binary);

    ServiceProcess service;
    service.setEnvironment(QStringLiteral("LANGUAGE"), languages);
    QVERIFY2(service.start(), qPrintable(service.log()));

    WsClient client;
    QVERIFY(client.open(service.port()));
    client.send(QStringLiteral("{\"cmd\":\"x\"}"));
    QCOMPARE(client.nextJson().value(QStringLiteral("message")).toString(),
             QStringLiteral("fail: ") + cmdInvalid + QStringLiteral("{\"cmd\":\"x\"}"));
    client.send(QStringLiteral("{\"cmd\":\"setPrinter\",\"printerName\":\"P1\"}"));
    const QJsonObject reply = client.nextJson();
    QCOMPARE(reply.value(QStringLiteral("message")).toString(), setPrinter + QStringLiteral("P1"));
    QCOMPARE(reply.value(QStringLiteral("code")).toInt(), 1000);
    client.sendBinary(QByteArrayLiteral("\x01"));
    QCOMPARE(client.nextJson().value(QStringLiteral("message")).toString(), binary);
    client.send(QStringLiteral("ping"));
    QCOMPARE(client.next(), QStringLiteral("pong"));
    client.close();

    // The refusal has no translation.
    WsClient refused(QStringLiteral("http://attacker.example"));
    refused.open(service.port());
    QCOMPARE(refused.next(), QStringLiteral("platform not support!"));
}

void TestStartup::storedPrinter()
{
    ServiceProcess service;
    QVERIFY2(service.start(), qPrintable(service.log()));
    QVERIFY(service.log().contains(
        QStringLiteral("loadPrinter#default printer ->  QVariant(Invalid)")));
    QCOMPARE(
        sendAndReceive(service.port(),
                       QStringLiteral("{\"cmd\":\"setPrinter\",\"printerName\":\"Front Desk\"}"))
            .contains(QStringLiteral("set printName: Front Desk")),
        true);
    QTRY_COMPARE(service.setting(QStringLiteral("printer")),
                 QVariant(QStringLiteral("Front Desk")));
    service.stop();

    QVERIFY2(service.start(), qPrintable(service.log()));
    QVERIFY2(service.log().contains(QStringLiteral(
                 "loadPrinter#default printer ->  QVariant(QString, \"Front Desk\")")),
             qPrintable(service.log()));
}

void TestStartup::defaultPort()
{
    QVERIFY2(defaultPortFree(), kDefaultPortTaken);
    ServiceProcess service;
    service.launch();
    QVERIFY2(service.waitUntilListening(), qPrintable(service.log()));
    QCOMPARE(service.port(), kDefaultPort);
    QCOMPARE(sendAndReceive(kDefaultPort,
                            QStringLiteral("{\"cmd\":\"setPrinter\",\"printerName\":\"Desk\"}"))
                 .contains(QStringLiteral("set printName: Desk")),
             true);
    QTRY_COMPARE(service.setting(QStringLiteral("printer")), QVariant(QStringLiteral("Desk")));
    // Reading the default does not write it.
    QCOMPARE(service.settingKeys(), QStringList{QStringLiteral("printer")});
}

void TestStartup::portOutOfRange_data()
{
    QTest::addColumn<QVariant>("port");
    QTest::addColumn<QString>("note"); // what the log says about the value, if anything

    const QString ignored = QStringLiteral("port %1 out of range, ignored; using 54322");
    QTest::newRow("65536") << QVariant(65536) << ignored.arg(65536);
    QTest::newRow("-1") << QVariant(-1) << ignored.arg(-1);
    QTest::newRow("0") << QVariant(0) << QString();
    QTest::newRow("not a number") << QVariant(QStringLiteral("auto")) << QString();
    // Beyond int: no number at all, never one wrapped into range.
    QTest::newRow("4295014714") << QVariant(QStringLiteral("4295014714")) << QString();
    QTest::newRow("99999999999") << QVariant(QStringLiteral("99999999999")) << QString();
}

void TestStartup::portOutOfRange()
{
    QFETCH(QVariant, port);
    QFETCH(QString, note);
    QVERIFY2(defaultPortFree(), kDefaultPortTaken);
    ServiceProcess service;
    service.setSetting(QStringLiteral("port"), port);
    service.launch();
    QVERIFY2(service.waitUntilListening(), qPrintable(service.log()));
    QCOMPARE(service.port(), kDefaultPort);
    QCOMPARE(sendAndReceive(kDefaultPort, QStringLiteral("ping")), QStringLiteral("pong"));
    if (note.isEmpty())
        QVERIFY2(!service.log().contains(QStringLiteral("out of range")),
                 qPrintable(service.log()));
    else
        QVERIFY2(service.log().contains(note), qPrintable(service.log()));
    // The value stays as the user wrote it.
    QCOMPARE(service.setting(QStringLiteral("port")), QVariant(port.toString()));
}

void TestStartup::portInUse()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    const int port = holder.serverPort();

    ServiceProcess service;
    service.setSetting(QStringLiteral("port"), port);
    service.launch();
    QVERIFY2(service.waitForExit(15000), qPrintable(service.log()));
    const QString log = service.log();
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    // A service that never listened did not run.
    QCOMPARE(service.exitCode(), 1);
    QVERIFY2(log.contains(QStringLiteral("listen port: %1  fail").arg(port)), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("message box: \"port is already used!\"")),
             qPrintable(log));
    QVERIFY(!log.contains(QStringLiteral("Echo Server listening")));
    // The consumer was ended on this road as well, and nothing is left behind.
    QVERIFY(log.contains(QStringLiteral("MainWindow destorying")));
    QVERIFY2(service.tempFiles().isEmpty(), qPrintable(service.tempFiles().join(u' ')));
}

QTEST_GUILESS_MAIN(TestStartup)

#include "tst_startup.moc"
