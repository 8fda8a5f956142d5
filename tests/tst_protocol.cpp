/*
 * Starts the service once for the whole run and talks to it over WebSocket connections, comparing
 * each reply character by character with text built by failReply and setPrinterReply. Every test
 * shares m_service, so init first waits until the service's log shows no client still connected.
 * Tests that read the log note its size before sending and search only what follows. The
 * setPrinter tests read the stored name back through the settings file, and one data set blocks
 * that file in different ways to make storing fail. A last test drives the service from a separate
 * Python client.
 */
#include "MountNamespace.h"
#include "ReadOnlyMount.h"
#include "ServiceProcess.h"
#include "WsClient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <memory>

// Frames and replies on one client connection, compared as the client receives them.
class TestProtocol : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void replies_data();
    void replies();
    void setPrinter_data();
    void setPrinter();
    void setPrinterWhereNothingCanBeStored_data();
    void setPrinterWhereNothingCanBeStored();
    void binaryFrame();
    void twoClients();
    void externalClient();

private:
    // One service for all tests, started in initTestCase; its log keeps growing over the whole
    // run, which is why the log checks pass an offset.
    ServiceProcess m_service;
};

namespace {

// The message is pasted in unescaped, so callers pass it already in JSON form, a quote as \\\" and
// a line break as \\n; the four-space indent and trailing newline must match the reply exactly.
QString failReply(const QString &message)
{
    return QStringLiteral("{\n    \"code\": 2000,\n    \"message\": \"") + message +
           QStringLiteral("\"\n}\n");
}

// Same layout as failReply with a leading "cmd" key; the tests here use code 1000 for success and
// 2000 for failure, and the message goes in unescaped.
QString setPrinterReply(int code, const QString &message)
{
    return QStringLiteral("{\n    \"cmd\": \"setPrinter\",\n    \"code\": %1,\n"
                          "    \"message\": \"%2\"\n}\n")
        .arg(code)
        .arg(message);
}

// How the settings file next to the service is kept from being written.
enum class Blocker { None, ReadOnlyFile, ReadOnlyFolder, FolderInItsPlace };

} // namespace

void TestProtocol::initTestCase()
{
    // The service must see the read-only mounts that a test makes later.
    QVERIFY(MountNamespace::enter());
    // On failure the service's log is printed, so start-up errors are visible.
    QVERIFY2(m_service.start(), qPrintable(m_service.log()));
}

void TestProtocol::init()
{
    // Every test starts with no client left over from the one before.
    static const QRegularExpression count(QStringLiteral("m_clients:  (\\d+)\\n"));
    // Takes the last logged count; before any client has come and gone there is none, and the
    // default "0" lets the test go on. Example: a log ending "m_clients:  1" then "m_clients:  0"
    // passes, while one ending on 1 is retried until 5000 ms pass.
    QTRY_VERIFY_WITH_TIMEOUT(
        [this] {
            QString last = QStringLiteral("0");
            auto matches = count.globalMatch(m_service.log());
            while (matches.hasNext())
                last = matches.next().captured(1);
            return last == QLatin1String("0");
        }(),
        5000);
}

void TestProtocol::replies_data()
{
    QTest::addColumn<QString>("frame");
    QTest::addColumn<QString>("reply");

    QTest::newRow("ping") << "ping"
                          << "pong";
    // Frames that are not a single JSON object get "params invalid"; objects without a known
    // lowercase cmd get "cmd invalid". The frame comes back escaped as the reply carries it.
    QTest::newRow("empty") << "" << failReply("fail: params invalid: ");
    QTest::newRow("ping with blank") << "ping " << failReply("fail: params invalid: ping ");
    QTest::newRow("ping in capitals") << "PING" << failReply("fail: params invalid: PING");
    QTest::newRow("ping with line break") << "ping\n" << failReply("fail: params invalid: ping\\n");
    QTest::newRow("array") << "[1,2]" << failReply("fail: params invalid: [1,2]");
    QTest::newRow("string") << "\"getPrinters\""
                            << failReply("fail: params invalid: \\\"getPrinters\\\"");
    QTest::newRow("number") << "42" << failReply("fail: params invalid: 42");
    QTest::newRow("object and more") << "{} x" << failReply("fail: params invalid: {} x");
    QTest::newRow("empty object") << "{}" << failReply("fail: cmd invalid: {}");
    QTest::newRow("unknown cmd") << "{\"cmd\":\"printAll\"}"
                                 << failReply("fail: cmd invalid: {\\\"cmd\\\":\\\"printAll\\\"}");
    QTest::newRow("cmd as number")
        << "{\"cmd\":42}" << failReply("fail: cmd invalid: {\\\"cmd\\\":42}");
    QTest::newRow("cmd as null") << "{\"cmd\":null}"
                                 << failReply("fail: cmd invalid: {\\\"cmd\\\":null}");
    QTest::newRow("cmd in other case")
        << "{\"cmd\":\"SetPrinter\",\"printerName\":\"A\"}"
        << failReply("fail: cmd invalid: {\\\"cmd\\\":\\\"SetPrinter\\\",\\\"printerName\\\":"
                     "\\\"A\\\"}");
    // Only the bare text frame "ping" is answered with pong; ping given as a cmd is refused.
    QTest::newRow("cmd ping") << "{\"cmd\":\"ping\"}"
                              << failReply("fail: cmd invalid: {\\\"cmd\\\":\\\"ping\\\"}");
    QTest::newRow("non-ASCII frame")
        << QStringLiteral("{\"cmd\":\"打印\"}")
        << failReply(QStringLiteral("fail: cmd invalid: {\\\"cmd\\\":\\\"打印\\\"}"));
}

void TestProtocol::replies()
{
    QFETCH(QString, frame);
    QFETCH(QString, reply);

    WsClient client;
    QVERIFY(client.open(m_service.port()));
    client.send(frame);
    // next() yields the following text message, compared exactly, whitespace included.
    QCOMPARE(client.next(), reply);
    // Exactly one reply, and the connection stays open.
    QVERIFY(client.staysQuiet(100));
    QVERIFY(client.isConnected());
    client.close();
}

void TestProtocol::setPrinter_data()
{
    QTest::addColumn<QString>("frame");
    QTest::addColumn<QString>("name");

    // Neighbouring rows store different names, so no row finds its result left by the one before.
    QTest::newRow("no name") << "{\"cmd\":\"setPrinter\"}"
                             << "";
    QTest::newRow("name") << "{\"cmd\":\"setPrinter\",\"printerName\":\"Office Laser 2\"}"
                          << "Office Laser 2";
    // A missing or non-string printerName is stored and echoed as the empty string.
    QTest::newRow("name of another type") << "{\"cmd\":\"setPrinter\",\"printerName\":7}"
                                          << "";
    QTest::newRow("extra keys") << "{\"printerName\":\"Label\",\"cmd\":\"setPrinter\",\"x\":[1]}"
                                << "Label";
}

void TestProtocol::setPrinter()
{
    QFETCH(QString, frame);
    QFETCH(QString, name);

    WsClient client;
    QVERIFY(client.open(m_service.port()));
    // Offset taken before sending, so waitForLog cannot match a savePrinter line left by an
    // earlier row.
    const qsizetype before = m_service.log().size();
    client.send(frame);
    QCOMPARE(client.next(), setPrinterReply(1000, QStringLiteral("set printName: ") + name));
    client.close();
    // The reply goes once the name is in the file.
    QCOMPARE(m_service.setting(QStringLiteral("printer")), QVariant(name));
    const QString saved = QStringLiteral("savePrinter: \"%1\"").arg(name);
    // The log line quotes the name; for the empty-name rows it reads savePrinter: "".
    QVERIFY2(m_service.waitForLog(saved, 10000, before), qPrintable(m_service.log().mid(before)));
}

void TestProtocol::setPrinterWhereNothingCanBeStored_data()
{
    QTest::addColumn<Blocker>("blocker");
    QTest::addColumn<QString>("name");

    // Root writes read-only files, so the file system itself refuses: a read-only mount.
    QTest::newRow("read-only file") << Blocker::ReadOnlyFile << "Front";
    QTest::newRow("read-only folder") << Blocker::ReadOnlyFolder << "Back";
    QTest::newRow("folder in its place") << Blocker::FolderInItsPlace << "Side";
    // After the failures: a name that can be stored is stored and answered as ever.
    QTest::newRow("writable") << Blocker::None << "Top";
}

void TestProtocol::setPrinterWhereNothingCanBeStored()
{
    QFETCH(Blocker, blocker);
    QFETCH(QString, name);

    const QString file = ServiceProcess::settingsFile(m_service.binaryDir());
    // Gives each row a known old name to compare with when storing fails.
    m_service.setSetting(QStringLiteral("printer"), QStringLiteral("Old"));
    std::unique_ptr<ReadOnlyMount> readOnly;
    if (blocker == Blocker::ReadOnlyFile || blocker == Blocker::ReadOnlyFolder) {
        // readOnly lives until the row returns, so the mount is in place for the whole request.
        readOnly = std::make_unique<ReadOnlyMount>(
            blocker == Blocker::ReadOnlyFile ? file : m_service.binaryDir());
        QVERIFY(readOnly->isReadOnly());
    }
    // Declared after readOnly, so it runs first when the row ends; rmdir removes only an empty
    // folder, so in the other rows a file at that path is left alone.
    const auto removeFolder = qScopeGuard([&file] {
        QDir().rmdir(file);
    });
    if (blocker == Blocker::FolderInItsPlace)
        QVERIFY(QFile::remove(file) && QDir().mkdir(file));
    // Read after the blocking step, so the failure rows compare with what the blocked path then
    // yields.
    const QVariant before = m_service.setting(QStringLiteral("printer"));

    WsClient client;
    QVERIFY(client.open(m_service.port()));
    // Offset for finding this request's savePrinter message.
    const qsizetype logStart = m_service.log().size();
    client.send(QStringLiteral("{\"cmd\":\"setPrinter\",\"printerName\":\"%1\"}").arg(name));
    const QString reply = client.next();
    const bool stores = blocker == Blocker::None;
    if (stores) {
        QCOMPARE(reply, setPrinterReply(1000, QStringLiteral("set printName: ") + name));
        QCOMPARE(m_service.setting(QStringLiteral("printer")), QVariant(name));
        // The writable row ends here, with no failure log to look for.
        return;
    }
    QCOMPARE(reply, setPrinterReply(2000, QStringLiteral("fail: cannot store printName: the "
                                                         "settings file cannot be written")));
    QCOMPARE(m_service.setting(QStringLiteral("printer")), before);
    // In the folder row the service must neither remove the folder nor put a file in its place; in
    // the other rows the path must still not be a folder.
    QCOMPARE(QFileInfo(file).isDir(), blocker == Blocker::FolderInItsPlace);
    const QString logged = QStringLiteral("savePrinter: cannot store \"%1\"").arg(name);
    QVERIFY2(m_service.waitForLog(logged, 10000, logStart),
             qPrintable(m_service.log().mid(logStart)));
}

void TestProtocol::binaryFrame()
{
    WsClient client(QStringLiteral("http://localhost"));
    QVERIFY(client.open(m_service.port()));
    client.sendBinary(QByteArrayLiteral("{\"cmd\":\"getPrinters\"}"));
    // A binary frame is refused even when its bytes form a valid command.
    QCOMPARE(client.next(),
             QStringLiteral("{\n    \"code\": 2000,\n"
                            "    \"message\": \"binary message not support.\"\n}\n"));
    // The connection stays usable for text commands.
    client.send(QStringLiteral("{\"cmd\":\"nothing\"}"));
    QCOMPARE(client.next(), failReply("fail: cmd invalid: {\\\"cmd\\\":\\\"nothing\\\"}"));
    client.send(QStringLiteral("ping"));
    QCOMPARE(client.next(), QStringLiteral("pong"));
    QVERIFY(client.staysQuiet(100));
    client.close();
}

void TestProtocol::twoClients()
{
    WsClient first;
    WsClient second(QStringLiteral("http://127.0.0.1:8000"));
    QVERIFY(first.open(m_service.port()));
    QVERIFY(second.open(m_service.port()));
    first.send(QStringLiteral("ping"));
    second.send(QStringLiteral("{}"));
    // Each reply goes only to the client that asked.
    QCOMPARE(first.next(), QStringLiteral("pong"));
    QCOMPARE(second.next(), failReply("fail: cmd invalid: {}"));
    // first must receive no copy of second's reply.
    QVERIFY(first.staysQuiet(50));

    const qsizetype before = m_service.log().size();
    first.close();
    QVERIFY(m_service.waitForLog(QStringLiteral("m_clients:  1\n"), 10000, before));
    // After the count drops to one, the three lines must appear in this order after the offset,
    // the disconnect naming the socket by its address.
    static const QRegularExpression counts(
        QStringLiteral("m_clients:  2\\nMessage disconnected: QWebSocket\\(0x[0-9a-f]+\\)\\n"
                       "m_clients:  1\\n"));
    QVERIFY2(m_service.log().mid(before).contains(counts), qPrintable(m_service.log().mid(before)));

    second.send(QStringLiteral("ping"));
    // The remaining client is still served after the other has left.
    QCOMPARE(second.next(), QStringLiteral("pong"));
    second.close();
}

void TestProtocol::externalClient()
{
    // Debian's python3-websockets: a client that shares no code with the service.
    QString python;
    // The fixed path is tried before whatever python3 the PATH finds; a candidate counts only if
    // importing websockets exits normally with code 0 within 10 s.
    for (const QString &candidate :
         {QStringLiteral("/usr/bin/python3"), QStringLiteral("python3")}) {
        QProcess probe;
        probe.start(candidate, {QStringLiteral("-c"), QStringLiteral("import websockets")});
        if (probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit &&
            probe.exitCode() == 0) {
            python = candidate;
            break;
        }
    }
    // Without such an interpreter the test is skipped, not failed.
    if (python.isEmpty())
        QSKIP("python3 with the websockets module is not installed");

    QProcess client;
    // Merged channels, so the script's error output shows in the failure message.
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.start(python,
                 {QStringLiteral(TESSAPLUME_WS_CLIENT_SCRIPT), QString::number(m_service.port())});
    QVERIFY(client.waitForFinished(30000));
    const QString output = QString::fromUtf8(client.readAll());
    QVERIFY2(client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0,
             qPrintable(output));
    // The script is judged by its effect: the stored printer name must become "Python Printer",
    // retried until QTRY_COMPARE's default timeout.
    QTRY_COMPARE(m_service.setting(QStringLiteral("printer")),
                 QVariant(QStringLiteral("Python Printer")));
}

// Runs the tests under a core application without a GUI.
QTEST_GUILESS_MAIN(TestProtocol)

#include "tst_protocol.moc"
