/*
 * Reads a PDF file on disk back through poppler's command-line tools. Each call starts one tool
 * through run and parses what it prints. pageSizes relies on pageCount for the page range to ask
 * about, and markMm chains render and darkBox to turn the dark pixels' bounding box into
 * millimetres. A tool that fails, hangs or is absent yields empty output, so the parsers fall back
 * to -1, an empty list, a null image or an empty box.
 */
#include "PdfCheck.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

QString run(const QString &program, const QStringList &args)
{
    // Waits up to 30 s. A timeout, a crash or a nonzero exit kills the process and returns an
    // empty string, so callers see a failure the same way as empty output.
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        process.kill();
        process.waitForFinished(1000);
        return QString();
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

} // namespace

int PdfCheck::pageCount(const QString &file)
{
    // MultilineOption anchors the pattern per line, so only pdfinfo's "Pages:" line counts; no
    // match, as on empty output, gives -1.
    const QRegularExpression pages(QStringLiteral("^Pages:\\s+(\\d+)$"),
                                   QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = pages.match(run(QStringLiteral("pdfinfo"), {file}));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

QList<QSizeF> PdfCheck::pageSizes(const QString &file)
{
    const int count = pageCount(file);
    if (count <= 0)
        return {};
    // Without -f and -l, pdfinfo prints only the document summary, not one size and rotation line
    // per page.
    const QString out =
        run(QStringLiteral("pdfinfo"), {QStringLiteral("-f"), QStringLiteral("1"),
                                        QStringLiteral("-l"), QString::number(count), file});
    const QRegularExpression size(
        QStringLiteral("^Page\\s+\\d+ size:\\s+([\\d.]+) x ([\\d.]+) pts"),
        QRegularExpression::MultilineOption);
    const QRegularExpression rotation(QStringLiteral("^Page\\s+\\d+ rot:\\s+(\\d+)"),
                                      QRegularExpression::MultilineOption);
    QList<QSizeF> sizes;
    auto sizeIt = size.globalMatch(out);
    auto rotIt = rotation.globalMatch(out);
    while (sizeIt.hasNext()) {
        const auto m = sizeIt.next();
        QSizeF s(m.captured(1).toDouble(), m.captured(2).toDouble());
        // Size and rotation lines are paired by their order, one of each per page. A rotation of
        // 90 or 270 swaps the sides, so 595 x 842 at rot 90 becomes 842 x 595.
        if (rotIt.hasNext() && rotIt.next().captured(1).toInt() % 180 == 90)
            s.transpose();
        sizes.append(s);
    }
    return sizes;
}

QImage PdfCheck::render(const QString &file, int page, int dpi)
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("page"));
    run(QStringLiteral("pdftoppm"),
        {QStringLiteral("-r"), QString::number(dpi), QStringLiteral("-f"), QString::number(page),
         QStringLiteral("-l"), QString::number(page), QStringLiteral("-png"),
         QStringLiteral("-singlefile"), file, root});
    // The image is read before dir goes out of scope and deletes the file; if pdftoppm failed, the
    // file is missing and the image is null.
    return QImage(root + QStringLiteral(".png"));
}

QRect PdfCheck::darkBox(const QImage &image, int threshold)
{
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    // The bounds start inverted, so right stays -1 when no pixel is dark, and an empty QRect is
    // returned.
    int left = grey.width(), top = grey.height(), right = -1, bottom = -1;
    for (int y = 0; y < grey.height(); ++y) {
        const uchar *line = grey.constScanLine(y);
        for (int x = 0; x < grey.width(); ++x) {
            if (line[x] < threshold) {
                left = qMin(left, x);
                right = qMax(right, x);
                top = qMin(top, y);
                bottom = qMax(bottom, y);
            }
        }
    }
    // A QRect built from two corners includes both, so a single dark pixel at (5, 7) gives a 1 x 1
    // box at (5, 7).
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

QRectF PdfCheck::markMm(const QString &file, int page, int dpi, int threshold)
{
    const QRect box = darkBox(render(file, page, dpi), threshold);
    if (box.isEmpty())
        return QRectF();
    // One pixel is 25.4 / dpi mm: at 72 dpi, a box starting at x 72 lies 25.4 mm in from the left.
    const double mm = 25.4 / dpi;
    return QRectF(box.x() * mm, box.y() * mm, (box.width()) * mm, box.height() * mm);
}

QString PdfCheck::text(const QString &file)
{
    return run(QStringLiteral("pdftotext"), {file, QStringLiteral("-")});
}

QStringList PdfCheck::fonts(const QString &file)
{
    const QStringList lines =
        run(QStringLiteral("pdffonts"), {file}).split(u'\n', Qt::SkipEmptyParts);
    QStringList names;
    // Two header lines, then one font a line, its name first.
    for (const QString &line : lines.mid(2)) {
        QString name = line.section(u' ', 0, 0, QString::SectionSkipEmpty);
        // Strips a subset tag of six capitals followed by '+', so "ABCDEF+Foo" becomes "Foo".
        name.remove(QRegularExpression(QStringLiteral("^[A-Z]{6}\\+")));
        names.append(name);
    }
    return names;
}

QList<QSize> PdfCheck::imageSizes(const QString &file)
{
    const QStringList lines = run(QStringLiteral("pdfimages"), {QStringLiteral("-list"), file})
                                  .split(u'\n', Qt::SkipEmptyParts);
    QList<QSize> sizes;
    // Two header lines, then one image a line: page, number, type, width, height, ...
    for (const QString &line : lines.mid(2)) {
        const QStringList fields = line.split(u' ', Qt::SkipEmptyParts);
        // Lines with too few fields are skipped; a field that is not numeric becomes 0.
        if (fields.size() > 4)
            sizes.append(QSize(fields[3].toInt(), fields[4].toInt()));
    }
    return sizes;
}
