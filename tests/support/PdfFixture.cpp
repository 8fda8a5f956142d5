/*
 * Builds small PDF documents in memory for print tests, in two ways. pdf draws pages through
 * QPdfWriter at 254 dpi, so a millimetre is ten device units and toDevice maps marks by
 * multiplying by ten. The with* functions write PDF objects by hand, numbered from 1, and pass
 * them to handWritten, which adds the header, the cross-reference table and the trailer. mediaBox
 * and markContent convert millimetres to points and count y from the bottom. padded, encrypted and
 * write work on the bytes of any finished document.
 */
#include "PdfFixture.h"

#include <QBuffer>
#include <QFile>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QTemporaryDir>

namespace {

// Ten device units a millimetre keep the arithmetic plain.
constexpr int kResolution = 254;

QPageLayout layoutFor(const QSizeF &size)
{
    // An exact page size with zero margins puts the painter's origin at the page's top-left
    // corner.
    return QPageLayout(QPageSize(size, QPageSize::Millimeter, QString(), QPageSize::ExactMatch),
                       QPageLayout::Portrait, QMarginsF());
}

QRectF toDevice(const QRectF &mm)
{
    return QRectF(mm.x() * 10, mm.y() * 10, mm.width() * 10, mm.height() * 10);
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Points, with the origin at the bottom-left corner.
constexpr double kPointsPerMm = 72 / 25.4;

QByteArray reference(int object)
{
    return QByteArray::number(object) + " 0 R ";
}

QByteArray mediaBox(const QSizeF &size)
{
    // A width of 210 mm gives about 595.28 points.
    return QStringLiteral("[0 0 %1 %2]")
        .arg(size.width() * kPointsPerMm)
        .arg(size.height() * kPointsPerMm)
        .toLatin1();
}

// A stream object whose dictionary holds `entries` besides the length.
QByteArray stream(const QByteArray &entries, const QByteArray &content)
{
    return "<< " + entries + " /Length " + QByteArray::number(content.size()) + " >>\nstream\n" +
           content + "endstream";
}

// Content that fills the mark in black.
QByteArray markContent(const QSizeF &size, const QRectF &mark)
{
    // PDF counts y upward from the bottom, so the rectangle's lower edge sits at the page height
    // minus the mark's bottom. A 10 mm high mark 20 mm below the top of a 100 mm page starts 70 mm
    // up, about 198.4 pt.
    return QStringLiteral("0 g %1 %2 %3 %4 re f\n")
        .arg(mark.x() * kPointsPerMm)
        .arg((size.height() - mark.bottom()) * kPointsPerMm)
        .arg(mark.width() * kPointsPerMm)
        .arg(mark.height() * kPointsPerMm)
        .toLatin1();
}

// A PDF of these objects, numbered from 1, the first being the catalogue.
QByteArray handWritten(const QList<QByteArray> &objects)
{
    QByteArray bytes = "%PDF-1.4\n";
    QByteArray xref =
        "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (int i = 0; i < objects.size(); ++i) {
        // Each entry is exactly 20 bytes and gives the byte offset where object i + 1 starts,
        // taken before that object is appended. Object 0 is the table's fixed free entry.
        xref += QByteArray::number(bytes.size()).rightJustified(10, '0') + " 00000 n \n";
        bytes += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    // startxref must give the offset of the xref keyword, which is where the objects end.
    const QByteArray start = QByteArray::number(bytes.size());
    bytes += xref + "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) +
             " /Root 1 0 R >>\nstartxref\n" + start + "\n%%EOF\n";
    return bytes;
}

} // namespace

QByteArray PdfFixture::pdf(const QList<FixturePage> &pages)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setResolution(kResolution);
        // pages.value(0) gives a default-constructed FixturePage when pages is empty.
        writer.setPageLayout(layoutFor(pages.value(0).size));
        QPainter painter(&writer);
        for (int i = 0; i < pages.size(); ++i) {
            if (i > 0) {
                // The layout is set before newPage so that the new page takes the new size.
                writer.setPageLayout(layoutFor(pages[i].size));
                writer.newPage();
            }
            // An empty mark is skipped, which leaves the page white.
            if (!pages[i].mark.isEmpty())
                painter.fillRect(toDevice(pages[i].mark), Qt::black);
        }
    }
    return bytes;
}

QByteArray PdfFixture::withBrokenPage(int count, int broken, const QSizeF &size, const QRectF &mark)
{
    // 1: catalogue, 2: page tree, 3: the mark, 4 on: the pages.
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>", QByteArray(),
                              stream(QByteArray(), markContent(size, mark))};
    QByteArray kids;
    for (int page = 1; page <= count; ++page) {
        // Page n is object 3 + n, and every real page shares the mark stream in object 3.
        kids += reference(3 + page);
        objects << (page == broken
                        ? QByteArray("<< /Type /Pages /Parent 2 0 R /Kids [] /Count 1 >>")
                        : "<< /Type /Page /Parent 2 0 R /MediaBox " + mediaBox(size) +
                              " /Contents 3 0 R >>");
    }
    // The page tree is filled in last, because its kids are known only after the loop.
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(count) + " >>";
    return handWritten(objects);
}

QByteArray PdfFixture::withPageTree(const PageTreeChain &tree, const QSizeF &size,
                                    const QRectF &mark)
{
    // 1: catalogue, 2: the page, 3: the mark, 4 on: the nodes from the root down.
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 4 0 R >>",
                              "<< /Type /Page /MediaBox " + mediaBox(size) + " /Contents 3 0 R >>",
                              stream(QByteArray(), markContent(size, mark))};
    // Untyped nodes leave out /Type, so a reader has only their /Kids to go by.
    const QByteArray type = tree.typed ? "/Type /Pages " : "";
    QList<QByteArray> nodes;
    // The count is 64-bit because it grows as fanOut to the power of levels.
    qint64 count = 0; // pages beneath the level below
    // Nodes are built from the lowest level up and prepended, so the node at level L lands as
    // object 4 + L and lists object 5 + L below it.
    for (int level = tree.levels - 1; level >= 0; --level) {
        QByteArray kids;
        if (level < tree.levels - 1) {
            kids = reference(5 + level).repeated(tree.fanOut);
            count *= tree.fanOut;
        } else if (!tree.pageFirst) {
            // Example: with levels 3 and fanOut 2, the lowest node counts 2, the middle one 4 and
            // the root 8, all of them the same page. A cycle adds the root as a kid and counts it
            // as one more.
            kids = reference(2).repeated(tree.fanOut) + (tree.cycle ? reference(4) : "");
            count = tree.fanOut + (tree.cycle ? 1 : 0);
        }
        // With pageFirst, the lowest node lists nothing and every count below the root stays 0.
        // The root lists the page ahead of its kids and counts 1.
        if (level == 0 && tree.pageFirst) {
            kids.prepend(reference(2));
            count = 1;
        }
        nodes.prepend("<< " + type + "/Kids [" + kids + "] /Count " + QByteArray::number(count) +
                      " >>");
    }
    return handWritten(objects + nodes);
}

QByteArray PdfFixture::withDoublingForms(int levels, const QSizeF &size, const QRectF &mark)
{
    // 1: catalogue, 2: page tree, 3: the mark, 4: page 1, 5: page 2, 6 on: the forms, then the
    // content of page 2.
    const QByteArray draw = "/F Do\n";
    // Builds a resources entry that binds /F to the given object.
    const auto calling = [](int form) {
        return "/Resources << /XObject << /F " + reference(form) + ">> >>";
    };
    const QByteArray form = "/Type /XObject /Subtype /Form /BBox " + mediaBox(size) + " ";
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>",
                              "<< /Type /Pages /Kids [4 0 R 5 0 R] /Count 2 >>",
                              stream(QByteArray(), markContent(size, mark)),
                              "<< /Type /Page /MediaBox " + mediaBox(size) + " /Contents 3 0 R >>",
                              "<< /Type /Page /MediaBox " + mediaBox(size) + " " + calling(6) +
                                  " /Contents " + reference(7 + levels) + ">>"};
    // The form at level L is object 6 + L and calls object 7 + L twice. With levels 2, objects 6
    // and 7 are doubling forms, 8 draws the mark and 9 is page 2's content, so the mark is drawn 4
    // times.
    for (int level = 0; level < levels; ++level)
        objects << stream(form + calling(7 + level), draw + draw);
    objects << stream(form, markContent(size, mark)) << stream(QByteArray(), draw);
    return handWritten(objects);
}

QByteArray PdfFixture::pdf(int count, const QSizeF &size, const QRectF &mark)
{
    return pdf(QList<FixturePage>(count, FixturePage{size, mark}));
}

QByteArray PdfFixture::padded(const QByteArray &pdf, qint64 size)
{
    // The tail from the last startxref holds the xref offset and %%EOF. Repeating it after the
    // filler keeps that offset valid, because nothing before it moves.
    const qsizetype pointer = pdf.lastIndexOf("startxref");
    if (pointer < 0)
        return {};
    const QByteArray tail = pdf.mid(pointer);
    // The 2 covers the '%' and the newline. A 1000-byte document with a 30-byte tail, padded to
    // 2000, gets 968 filler bytes: 1000 + 1 + 968 + 1 + 30.
    const qint64 filler = size - pdf.size() - tail.size() - 2;
    if (filler < 0)
        return {};
    return pdf + '%' + QByteArray(filler, 'x') + '\n' + tail;
}

bool PdfFixture::write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // True only when every byte was written.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray PdfFixture::encrypted(const QByteArray &pdf, const QString &userPassword,
                                 const QString &ownerPassword)
{
    const QTemporaryDir dir;
    const QString plain = dir.filePath(QStringLiteral("plain.pdf"));
    const QString locked = dir.filePath(QStringLiteral("locked.pdf"));
    if (!dir.isValid() || !write(plain, pdf))
        return QByteArray();
    // The owner password is always passed; the user password is added only when it is not empty.
    QStringList arguments{QStringLiteral("clean"), QStringLiteral("-E"), QStringLiteral("aes-256"),
                          QStringLiteral("-O"), ownerPassword};
    if (!userPassword.isEmpty())
        arguments << QStringLiteral("-U") << userPassword;
    arguments << plain << locked;
    QProcess mutool;
    mutool.start(QStringLiteral("mutool"), arguments);
    if (!mutool.waitForFinished(30000) || mutool.exitStatus() != QProcess::NormalExit ||
        mutool.exitCode() != 0)
        return QByteArray();
    // The file is read while dir still exists; the result is empty if mutool wrote nothing.
    return contents(locked);
}
