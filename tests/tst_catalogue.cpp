/*
 * Checks what is built into the program's resources: the zh_CN translation catalogue and the
 * multi-size tray icon. The catalogue is loaded once into m_translator in initTestCase, and
 * messages and untranslated look up entries in it by context and source text. updateKeepsCatalogue
 * runs the catalogue update steps on a copy, with paths and options that the build passes in as
 * macros, and requires the copy to come out unchanged byte for byte.
 */
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QResource>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>
#include <QtEndian>

namespace {

// Runs a tool to its end; its output, or why it did not run, lands in `output`.
bool run(const QString &program, const QStringList &arguments, QString *output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool finished = process.waitForFinished(60000);
    *output = QString::fromLocal8Bit(process.readAll()) + process.errorString();
    // True only for a run that finished within 60 s, did not crash and exited with code 0.
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// What the program carries inside: the Simplified Chinese catalogue and the tray icon.
class TestCatalogue : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void messages_data();
    void messages();
    void untranslated_data();
    void untranslated();
    void trayIcon();
    void trayIconStoredWithZlib();
    void updateKeepsCatalogue();

private:
    // Loaded in initTestCase and then used unchanged by every lookup.
    QTranslator m_translator;
};

void TestCatalogue::initTestCase()
{
    // Checking existence first tells a missing resource apart from a catalogue that cannot be
    // loaded.
    QVERIFY(QFileInfo::exists(QStringLiteral(":/i18n/Tessaplume_zh_CN.qm")));
    QVERIFY(m_translator.load(QStringLiteral(":/i18n/Tessaplume_zh_CN.qm")));
    // The language is the one recorded in the .qm file, not one taken from the file name.
    QCOMPARE(m_translator.language(), QStringLiteral("zh_CN"));
}

void TestCatalogue::messages_data()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("translation");

    const struct
    {
        const char *context;
        const char *source;
        const char *translation;
    } rows[] = {
        {"Html2PdfConverter", "failed to load HTML", "HTML加载错误：%1"},
        {"MainWindow", "Exit", "退出"},
        {"MainWindow", "MainWindow", "Quaverly云打印"},
        {"MainWindow", "binary message not support.", "不支持二进制传输模式"},
        {"MainWindow", "cloud printer", "Quaverly云打印"},
        {"MainWindow", "cloud printer started.", "Quaverly云打印启动成功"},
        {"MainWindow", "command:", "command:"},
        {"MainWindow", "convert fail", "转换失败"},
        {"MainWindow", "convert failed", "转换失败"},
        {"MainWindow", "convert success", "转换成功"},
        {"MainWindow", "port is already used!", "端口被占用"},
        {"MainWindow", "print fail", "打印失败"},
        {"MainWindow", "print success", "打印成功"},
        {"MainWindow", "qt web queue:", "队列："},
        {"MainWindow", "the settings file cannot be written", "设置文件无法写入"},
        {"QObject", "alert!", "警告！"},
        {"QObject", "cannot count number of pages: ", "pdf读取页码出错"},
        {"QObject", "cannot create mupdf context", "处理pdf失败"},
        {"QObject", "cannot open document: ", "不能打开pdf文档"},
        {"QObject", "cannot register document handlers", "不能注册document"},
        {"QObject", "cannot render page: ", "不能渲染页面"},
        {"QObject", "error", "错误"},
        {"QObject", "only singleton required.", "只能启动一个打印插件"},
        {"QObject", "the temporary folder does not exist", "临时文件夹不存在"},
        {"QObject", "the document needs a password to open", "文档需要密码才能打开"},
        {"QObject", "the printer refused the job: ", "打印机拒绝了打印任务："},
        {"QObject", "cannot write the print document: ", "无法写入打印文档："},
        {"QObject", "the document could not be written whole", "文档未能完整写入"},
        {"WSHandler", "%1 printer not found!", "%1 打印机未找到"},
        {"WSHandler", "cannot store printName: ", "无法保存打印机："},
        {"WSHandler", "cmd invalid: ", "命令无效："},
        {"WSHandler", "convert fail: ", "转换失败"},
        {"WSHandler", "create error", "创建临时文件失败"},
        {"WSHandler", "create tempfile error: ", "创建临时文件失败"},
        {"WSHandler", "params invalid: ", "参数错误："},
        {"WSHandler", "print fail", "打印失败"},
        {"WSHandler", "print success", "打印成功"},
        {"WSHandler", "set printName: ", "设置打印机："},
    };
    for (const auto &row : rows) {
        // Tags rows as context: source, so two rows with the same text under different classes
        // stay distinct.
        QTest::addRow("%s: %s", row.context, row.source)
            << QString::fromUtf8(row.context) << QString::fromUtf8(row.source)
            << QString::fromUtf8(row.translation);
    }
}

void TestCatalogue::messages()
{
    QFETCH(QString, context);
    QFETCH(QString, source);
    QFETCH(QString, translation);
    // The lookup needs context and source text to match exactly; the result must equal the stored
    // translation.
    QCOMPARE(m_translator.translate(qPrintable(context), source.toUtf8().constData()), translation);
}

void TestCatalogue::untranslated_data()
{
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("source");

    // Sent to a refused client in English under every language.
    QTest::newRow("refusal") << "MainWindow"
                             << "platform not support!";
    // Looked up by context: the same text under another class has no entry.
    QTest::newRow("other context") << "MainWindow"
                                   << "cmd invalid: ";
    // Lookups match whole strings, so leaving out the trailing blank finds nothing.
    QTest::newRow("without trailing blank") << "WSHandler"
                                            << "cmd invalid:";
    // A piece of an existing source text has no entry of its own.
    QTest::newRow("prefix") << "WSHandler"
                            << "fail: ";
}

void TestCatalogue::untranslated()
{
    QFETCH(QString, context);
    QFETCH(QString, source);
    // QTranslator returns a null string when no entry exists, which tells a missing entry from an
    // empty translation.
    QVERIFY(m_translator.translate(qPrintable(context), qPrintable(source)).isNull());
}

void TestCatalogue::trayIcon()
{
    QImageReader reader(QStringLiteral(":/qrc/resources/tsp.ico"));
    QVERIFY2(reader.canRead(), qPrintable(reader.errorString()));
    // The icon must hold exactly these nine square frames in this order, read by index.
    const int sizes[] = {16, 24, 32, 48, 64, 72, 96, 128, 256};
    QCOMPARE(reader.imageCount(), int(std::size(sizes)));
    for (int i = 0; i < int(std::size(sizes)); ++i) {
        QVERIFY(reader.jumpToImage(i));
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(image.size(), QSize(sizes[i], sizes[i]));
        // Every frame must carry an alpha channel.
        QVERIFY(image.hasAlphaChannel());
    }
}

void TestCatalogue::trayIconStoredWithZlib()
{
    const QResource icon(QStringLiteral(":/qrc/resources/tsp.ico"));
    QVERIFY(icon.isValid());
    // The icon is stored compressed with zlib, rather than uncompressed or with another algorithm.
    QCOMPARE(icon.compressionAlgorithm(), QResource::ZlibCompression);
    // A big-endian length, then a zlib stream: the form qUncompress reads.
    const QByteArray stored =
        QByteArray::fromRawData(reinterpret_cast<const char *>(icon.data()), icon.size());
    QVERIFY(stored.size() > 4);
    // The first four bytes must hold the uncompressed size, which is why more than four bytes are
    // required above.
    QCOMPARE(qFromBigEndian<quint32>(stored.constData()), quint32(icon.uncompressedSize()));
    // Decompressing the stored bytes must give back the full size of the icon.
    QCOMPARE(qUncompress(stored).size(), icon.uncompressedSize());
}

void TestCatalogue::updateKeepsCatalogue()
{
    // The update target's own steps, on a copy: its inputs become lupdate's project file, then
    // lupdate runs on that with the target's options.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The project file is written into the temporary directory, so the real build tree is not
    // touched.
    const QString project = dir.filePath(QStringLiteral("project.json"));
    QString output;
    // CMake runs in script mode; the -D definitions have to come before -P to be seen by the
    // script.
    QVERIFY2(run(QStringLiteral(TESSAPLUME_CMAKE),
                 {QStringLiteral("-DIN_FILE=" TESSAPLUME_LUPDATE_INPUTS),
                  QStringLiteral("-DOUT_FILE=") + project, QStringLiteral("-P"),
                  QStringLiteral(TESSAPLUME_LUPDATE_PROJECT_SCRIPT)},
                 &output),
             qPrintable(output));
    const QJsonArray catalogues = QJsonDocument::fromJson(contents(project))
                                      .object()
                                      .value(QLatin1String("translations"))
                                      .toArray();
    // Exactly one catalogue must be listed; the checks below compare that one.
    QCOMPARE(catalogues.size(), 1);
    const QString catalogue = catalogues.first().toString();
    // The copy keeps the catalogue's file name, and lupdate updates only the copy.
    const QString copy = dir.filePath(QFileInfo(catalogue).fileName());
    QVERIFY(QFile::copy(catalogue, copy));

    QStringList arguments{QStringLiteral("-project"), project};
    // The options arrive as one space-separated string; SkipEmptyParts drops the empty pieces left
    // by repeated spaces.
    arguments +=
        QStringLiteral(TESSAPLUME_LUPDATE_OPTIONS).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    arguments += {QStringLiteral("-ts"), copy};
    QVERIFY2(run(QStringLiteral(TESSAPLUME_LUPDATE), arguments, &output), qPrintable(output));
    // Every message is still found where the program translates it, and nothing is added.
    QVERIFY2(contents(copy) == contents(catalogue), qPrintable(output));
}

QTEST_GUILESS_MAIN(TestCatalogue)

#include "tst_catalogue.moc"
