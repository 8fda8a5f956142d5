/*
 * Checks which WebSocket origins the service admits, first by calling OriginPolicy::isAllowed on a
 * table of origins, then end to end against one service process that all test functions share.
 * initTestCase starts that service before any row runs. Each admitted row of service adds one to
 * m_admitted. refusedNeverListed is declared last, so QtTest runs it after service, and it
 * compares that count with the disconnect lines in the service log. The admitted hosts are
 * loopback names, the 192.168 range and the platform domains, each with or without a single root
 * dot; names that merely contain those hosts are refused.
 */
#include "ServiceProcess.h"
#include "WsClient.h"

#include "app/OriginPolicy.h"

#include <QTest>

// Which web pages may drive the printers: decided by the host of the handshake's Origin.
class TestAdmission : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void policy_data();
    void policy();
    void platformDomains();
    void service_data();
    void service();
    // Runs last because it reads the m_admitted total that every row of service has added to.
    void refusedNeverListed();

private:
    // Started once in initTestCase and shared by every row of service, so its log collects all
    // connections.
    ServiceProcess m_service;
    // Incremented only by admitted rows that completed ping and pong; refusedNeverListed expects
    // exactly this many disconnect lines.
    int m_admitted = 0;
};

void TestAdmission::initTestCase()
{
    // The service log is the failure message, so a failed start shows the service's own output.
    QVERIFY2(m_service.start(), qPrintable(m_service.log()));
}

void TestAdmission::policy_data()
{
    QTest::addColumn<QString>("origin");
    QTest::addColumn<bool>("admitted");

    // A null QString stands for a handshake with no Origin at all, and such a handshake is
    // admitted.
    QTest::newRow("no origin") << QString() << true;
    QTest::newRow("localhost") << "http://localhost" << true;
    QTest::newRow("localhost with port") << "http://localhost:8080" << true;
    QTest::newRow("localhost over https") << "https://localhost" << true;
    QTest::newRow("loopback with port") << "http://127.0.0.1:3000" << true;
    QTest::newRow("private network") << "http://192.168.1.20" << true;
    QTest::newRow("private network, upper end") << "http://192.168.255.254:81" << true;
    QTest::newRow("platform domain") << "https://tess.test" << true;
    QTest::newRow("platform subdomain") << "https://shop.office.example" << true;
    // Host names do not depend on case; browsers send them in small letters anyway.
    QTest::newRow("localhost in capitals") << "http://LOCALHOST" << true;
    QTest::newRow("deep platform subdomain") << "https://a.b.printer.example:8443" << true;
    // A page opened by its fully qualified name: the same host with its root dot.
    QTest::newRow("localhost with root dot") << "http://localhost." << true;
    QTest::newRow("localhost with root dot and port") << "http://localhost.:8080" << true;
    QTest::newRow("platform subdomain with root dot") << "http://app.tess.test." << true;
    QTest::newRow("private network with root dot") << "http://192.168.1.20." << true;

    // From here the host must equal an allowed name or end in one at a label boundary; the same
    // text in a longer host, a query or a user part is not enough.
    QTest::newRow("localhost prefix") << "http://localhost.attacker.example" << false;
    QTest::newRow("localhost in query") << "http://attacker.example/?localhost" << false;
    QTest::newRow("localhost as user") << "http://localhost@attacker.example" << false;
    QTest::newRow("loopback prefix") << "http://127.0.0.1.attacker.example" << false;
    QTest::newRow("ipv6 loopback") << "http://[::1]" << false;
    QTest::newRow("other loopback address") << "http://127.0.0.2" << false;
    QTest::newRow("private prefix as name") << "http://192.168.attacker.example" << false;
    QTest::newRow("neighbouring network") << "http://192.169.1.20" << false;
    QTest::newRow("other private network") << "http://10.0.0.1" << false;
    QTest::newRow("platform domain as suffix") << "http://evil-tess.test" << false;
    QTest::newRow("platform domain as prefix") << "http://tess.test.attacker.example" << false;
    // Browsers send the literal text null for opaque origins; it has no host, so it is refused.
    QTest::newRow("null origin") << "null" << false;
    // Without a scheme no host is parsed, so even the bare word localhost is refused.
    QTest::newRow("no host") << "localhost" << false;
    QTest::newRow("public site") << "https://example.org" << false;
    // Only one trailing root dot is dropped; two dots, or a dot alone, leave a host that matches
    // nothing.
    QTest::newRow("two root dots") << "http://localhost.." << false;
    QTest::newRow("only a root dot") << "http://." << false;
    QTest::newRow("localhost prefix with root dot")
        << "http://localhost.attacker.example." << false;
    QTest::newRow("platform domain as suffix with root dot") << "http://evil-tess.test." << false;
}

void TestAdmission::policy()
{
    QFETCH(QString, origin);
    QFETCH(bool, admitted);
    QCOMPARE(OriginPolicy::isAllowed(origin), admitted);
}

void TestAdmission::platformDomains()
{
    // Six sites whose names have these lengths, in this order.
    const QList<int> lengths{9, 9, 7, 14, 7, 15};
    // The list is compared by size and by name lengths, so renaming, adding or reordering a
    // platform domain fails here.
    const QStringList domains = OriginPolicy::platformDomains();
    QCOMPARE(domains.size(), lengths.size());
    for (int i = 0; i < domains.size(); ++i) {
        QCOMPARE(domains.at(i).size(), lengths.at(i));
        QVERIFY(OriginPolicy::isAllowed(QStringLiteral("https://") + domains.at(i)));
        QVERIFY(OriginPolicy::isAllowed(QStringLiteral("https://www.") + domains.at(i)));
        // Gluing a letter straight onto the name makes a different label, so the match must stop
        // at a dot and not be a plain string suffix.
        QVERIFY(!OriginPolicy::isAllowed(QStringLiteral("https://x") + domains.at(i)));
    }
}

void TestAdmission::service_data()
{
    QTest::addColumn<QString>("origin");
    QTest::addColumn<bool>("admitted");

    // A smaller set than policy_data, run through the real handshake so the service is shown to
    // apply the same decision.
    QTest::newRow("no origin") << QString() << true;
    QTest::newRow("localhost") << "http://localhost" << true;
    QTest::newRow("localhost with port") << "http://localhost:8080" << true;
    QTest::newRow("loopback with port") << "http://127.0.0.1:3000" << true;
    QTest::newRow("private network") << "http://192.168.1.20" << true;
    QTest::newRow("platform domain") << "https://scan.test" << true;
    QTest::newRow("platform subdomain") << "https://shop.office.example" << true;
    QTest::newRow("localhost with root dot") << "http://localhost." << true;
    QTest::newRow("platform subdomain with root dot") << "http://app.tess.test." << true;

    QTest::newRow("localhost prefix") << "http://localhost.attacker.example" << false;
    QTest::newRow("localhost in query") << "http://attacker.example/?localhost" << false;
    QTest::newRow("ipv6 loopback") << "http://[::1]" << false;
    QTest::newRow("private prefix as name") << "http://192.168.attacker.example" << false;
    QTest::newRow("platform domain as suffix") << "http://evil-tess.test" << false;
    QTest::newRow("null origin") << "null" << false;
}

void TestAdmission::service()
{
    QFETCH(QString, origin);
    QFETCH(bool, admitted);

    // The client sends this row's origin in its handshake; a null origin sends none.
    WsClient client(origin);
    if (admitted) {
        // An admitted client must be able to open, get pong for ping, and still be connected after
        // the reply.
        QVERIFY2(client.open(m_service.port()), qPrintable(m_service.log()));
        client.send(QStringLiteral("ping"));
        QCOMPARE(client.next(), QStringLiteral("pong"));
        QVERIFY(client.isConnected());
        client.close();
        // Only reached after a clean close, so refusedNeverListed can expect one disconnect line
        // for each of these.
        ++m_admitted;
        return;
    }

    // The refusal may arrive together with the handshake, so the open itself may already see
    // the connection gone.
    client.open(m_service.port());
    // A refused client is told why in a text frame before the service closes the connection.
    QCOMPARE(client.next(), QStringLiteral("platform not support!"));
    QVERIFY(client.waitForDisconnected());
    QVERIFY(client.staysQuiet(0));
}

void TestAdmission::refusedNeverListed()
{
    // Each admitted client leaves once; a refused one was never there to leave.
    QTRY_COMPARE(m_service.log().count(QStringLiteral("Message disconnected:")), m_admitted);
    // Keeps the comparison from passing on 0 == 0 when no admitted row ran, for example when only
    // refused rows were selected.
    QVERIFY(m_admitted > 0);
}

QTEST_GUILESS_MAIN(TestAdmission)

#include "tst_admission.moc"
