/*
 * Inspects PDF documents held in memory with poppler tools. runTool writes the bytes to a
 * temporary file, puts its name in place of the "{pdf}" argument and returns the tool's standard
 * output. pageCount, pageSize and renderPage use the ok flag or a strict match, so a failed run
 * gives -1, an empty size or a null image. text and fonts simply return empty output on failure.
 * isPdf combines a header check with a page count.
 */
#include "PdfTools.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>

namespace {

constexpr int toolTimeoutMs = 30000;

// Runs a poppler tool on the document written to a file of its own; returns its output.
QByteArray runTool(const QString &tool, const QByteArray &pdf, QStringList arguments,
                   bool *ok = nullptr)
{
    if (ok)
        *ok = false;
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/pdftools-XXXXXX.pdf"));
    // The file is flushed so the tool reads every byte; it is removed when runTool returns, after
    // the tool has finished.
    if (!file.open() || file.write(pdf) != pdf.size() || !file.flush())
        return QByteArray();
    // Only the first "{pdf}" is replaced, so each argument list holds it exactly once.
    arguments.replace(arguments.indexOf(QStringLiteral("{pdf}")), file.fileName());
    QProcess process;
    process.start(tool, arguments);
    if (!process.waitForFinished(toolTimeoutMs) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        process.kill();
        process.waitForFinished(1000);
        return QByteArray();
    }
    // ok tells a failed run apart from a tool that succeeded but printed nothing.
    if (ok)
        *ok = true;
    return process.readAllStandardOutput();
}

} // namespace

bool PdfTools::isPdf(const QByteArray &pdf)
{
    // The cheap header check runs first, so bytes that are not a PDF never start a tool.
    return pdf.startsWith("%PDF-") && pageCount(pdf) > 0;
}

int PdfTools::pageCount(const QByteArray &pdf)
{
    bool ok = false;
    const QString info =
        QString::fromUtf8(runTool(QStringLiteral("pdfinfo"), pdf, {QStringLiteral("{pdf}")}, &ok));
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^Pages:\\s+(\\d+)"), QRegularExpression::MultilineOption)
            .match(info);
    // Output that matches the pattern is still ignored when the tool failed.
    return ok && match.hasMatch() ? match.captured(1).toInt() : -1;
}

QSizeF PdfTools::pageSize(const QByteArray &pdf, int page)
{
    const QString number = QString::number(page);
    const QString info = QString::fromUtf8(runTool(
        QStringLiteral("pdfinfo"), pdf,
        {QStringLiteral("-f"), number, QStringLiteral("-l"), number, QStringLiteral("{pdf}")}));
    const QRegularExpressionMatch match =
        QRegularExpression(
            QStringLiteral("^Page\\s+%1 size:\\s+([\\d.]+) x ([\\d.]+) pts").arg(page),
            QRegularExpression::MultilineOption)
            .match(info);
    if (!match.hasMatch())
        return QSizeF();
    return QSizeF(match.captured(1).toDouble(), match.captured(2).toDouble());
}

QImage PdfTools::renderPage(const QByteArray &pdf, int page, int dpi)
{
    QTemporaryDir dir;
    const QString number = QString::number(page);
    const QString prefix = dir.path() + QStringLiteral("/page");
    bool ok = false;
    runTool(QStringLiteral("pdftoppm"), pdf,
            {QStringLiteral("-f"), number, QStringLiteral("-l"), number, QStringLiteral("-r"),
             QString::number(dpi), QStringLiteral("-singlefile"), QStringLiteral("-png"),
             QStringLiteral("{pdf}"), prefix},
            &ok);
    // A failed run gives a null image without looking in the directory.
    return ok ? QImage(prefix + QStringLiteral(".png")) : QImage();
}

QString PdfTools::text(const QByteArray &pdf)
{
    return QString::fromUtf8(
        runTool(QStringLiteral("pdftotext"), pdf, {QStringLiteral("{pdf}"), QStringLiteral("-")}));
}

QStringList PdfTools::fonts(const QByteArray &pdf)
{
    const QStringList lines =
        QString::fromUtf8(runTool(QStringLiteral("pdffonts"), pdf, {QStringLiteral("{pdf}")}))
            .split(u'\n', Qt::SkipEmptyParts);
    QStringList names;
    // Two header lines, then one font per line with its name first.
    for (const QString &line : lines.mid(2)) {
        QString name = line.section(u' ', 0, 0, QString::SectionSkipEmpty);
        // Drops a subset tag of six capitals followed by '+'.
        name.remove(QRegularExpression(QStringLiteral("^[A-Z]{6}\\+")));
        names.append(name);
    }
    return names;
}
