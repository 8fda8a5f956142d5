#include "CupsServer.h"
#include "HttpServer.h"
#include "PdfCheck.h"
#include "PdfFixture.h"
#include "ServiceProcess.h"
#include "WsClient.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

// The real service with a TMPDIR that names a folder that does not exist: no job may land
// anywhere else, and once the folder is there the service uses it.
class TestTempFolder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void startSaysSo();
    void everyJobFails_data();
    void everyJobFails();
    void nothingWrittenOutside();
    void folderThatAppearsIsUsed();
    void stopsCleanly();

private:
    CupsServer m_cups;
    HttpServer m_http;
    ServiceProcess m_service;
    WsClient m_client;
    QTemporaryDir m_runtime;
    QString m_folder;
    QStringList m_rootBefore;
};

namespace {

const QString kQueue = QStringLiteral("tsp-tempfolder");
constexpr int kTimeoutMs = 30000;
const QString kMissing = QStringLiteral("the temporary folder does not exist");

// What a service could leave at the root of the file system when its temporary folder is not
// there: job files, Qt's runtime folder and the single-instance guard's key files.
QStringList rootEntries()
{
    return QDir(QStringLiteral("/"))
        .entryList(
            {QStringLiteral("Tessaplume.*"), QStringLiteral("runtime-*"), QStringLiteral("qipc_*")},
            QDir::AllEntries | QDir::Hidden | QDir::System);
}

QString names(const QStringList &entries)
{
    return entries.join(QLatin1Char(' '));
}

QByteArray document()
{
    return PdfFixture::pdf(1, QSizeF(40, 60), QRectF(10, 10, 20, 20));
}

QJsonObject pageOptions()
{
    const QJsonObject pageSize{{QStringLiteral("width"), 40000}, {QStringLiteral("height"), 60000}};
    return {{QStringLiteral("printer"), kQueue},
            {QStringLiteral("mWidth"), 40},
            {QStringLiteral("mHeight"), 60},
            {QStringLiteral("pageSize"), pageSize}};
}

QString frame(const QString &cmd, const QString &key, const QString &value)
{
    const QJsonObject request{
        {QStringLiteral("cmd"), cmd}, {key, value}, {QStringLiteral("pageOptions"), pageOptions()}};
    return QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
}

QString printBase64Frame()
{
    return frame(QStringLiteral("printBase64"), QStringLiteral("data"),
                 QString::fromLatin1(document().toBase64()));
}

QString html2PdfFrame()
{
    return frame(QStringLiteral("html2Pdf"), QStringLiteral("html"), QStringLiteral("<p>hi</p>"));
}

} // namespace

void TestTempFolder::initTestCase()
{
    QVERIFY(m_cups.start({kQueue}));
    QVERIFY(m_http.start());
    m_http.serve(QStringLiteral("/doc.pdf"), document());
    m_rootBefore = rootEntries();
    m_service.setEnvironment(m_cups.environment());
    // As a login session does. Without it Qt makes its runtime folder in the temporary folder
    // while the application object is built, at the root when that folder is missing, and
    // nothing the service does comes before that.
    QVERIFY(m_runtime.isValid());
    m_service.setEnvironment(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    m_folder = m_service.useMissingTempDir();
    QVERIFY2(m_service.start(), qPrintable(m_service.log()));
    QVERIFY(m_client.open(m_service.port()));
}

void TestTempFolder::cleanupTestCase()
{
    m_client.close();
    m_service.stop();
    // Whatever a faulty service put at the root goes again.
    for (const QString &entry : rootEntries()) {
        const QString path = QStringLiteral("/") + entry;
        if (m_rootBefore.contains(entry))
            continue;
        if (QFileInfo(path).isDir())
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
    }
}

void TestTempFolder::startSaysSo()
{
    QVERIFY2(m_service.log().contains(QStringLiteral("temporary folder does not exist")),
             qPrintable(m_service.log()));
}

void TestTempFolder::everyJobFails_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<QString>("message");

    QTest::newRow("printBase64") << printBase64Frame() << "printBase64"
                                 << "fail: create tempfile error: " + kMissing;
    QTest::newRow("printPdf") << frame(QStringLiteral("printPdf"), QStringLiteral("url"),
                                       m_http.url(QStringLiteral("/doc.pdf")).toString())
                              << "printPdf"
                              << "fail: create tempfile error: " + kMissing;
    QTest::newRow("html2Pdf") << html2PdfFrame() << "html2Pdf"
                              << "fail: convert fail: " + kMissing;
    QTest::newRow("printHtml") << frame(QStringLiteral("printHtml"), QStringLiteral("html"),
                                        QStringLiteral("<p>hi</p>"))
                               << "printHtml"
                               << "fail: create error targetPdf: " + kMissing;
}

void TestTempFolder::everyJobFails()
{
    QFETCH(QString, request);
    QFETCH(QString, cmd);
    QFETCH(QString, message);

    m_client.send(request);
    const QJsonObject reply = m_client.nextJson(kTimeoutMs);
    QCOMPARE(reply.value(QStringLiteral("cmd")).toString(), cmd);
    QCOMPARE(reply.value(QStringLiteral("code")).toInt(), 2000);
    QCOMPARE(reply.value(QStringLiteral("message")).toString(), message);
    QVERIFY(m_client.staysQuiet(200));
    QCOMPARE(m_cups.jobs(kQueue).size(), 0);
}

void TestTempFolder::nothingWrittenOutside()
{
    // Looked at while the service runs: what it removes when it stops was there all the same.
    QVERIFY2(rootEntries() == m_rootBefore, qPrintable(names(rootEntries())));
}

void TestTempFolder::folderThatAppearsIsUsed()
{
    QVERIFY(QDir().mkpath(m_folder));

    m_client.send(printBase64Frame());
    QCOMPARE(m_client.nextJson(kTimeoutMs).value(QStringLiteral("message")).toString(),
             QStringLiteral("print success"));
    const QList<PrintedJob> jobs = m_cups.waitForJobs(kQueue, 1, kTimeoutMs);
    QVERIFY2(jobs.size() == 1, qPrintable(m_service.log().right(2000)));
    QCOMPARE(PdfCheck::pageCount(jobs.first().file), 1);

    m_client.send(html2PdfFrame());
    QCOMPARE(m_client.nextJson(kTimeoutMs).value(QStringLiteral("message")).toString(),
             QStringLiteral("convert success"));
    QVERIFY(m_service.waitForNoJobFiles(kTimeoutMs));
}

void TestTempFolder::stopsCleanly()
{
    m_client.close();
    m_service.stop();
    QCOMPARE(m_service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_service.exitCode(), 0);
    QVERIFY2(rootEntries() == m_rootBefore, qPrintable(names(rootEntries())));
}

QTEST_GUILESS_MAIN(TestTempFolder)

#include "tst_tempfolder.moc"
