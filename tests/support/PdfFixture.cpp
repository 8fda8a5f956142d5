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

} // namespace

QByteArray PdfFixture::pdf(const QList<FixturePage> &pages)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setResolution(kResolution);
        writer.setPageLayout(layoutFor(pages.value(0).size));
        QPainter painter(&writer);
        for (int i = 0; i < pages.size(); ++i) {
            if (i > 0) {
                writer.setPageLayout(layoutFor(pages[i].size));
                writer.newPage();
            }
            if (!pages[i].mark.isEmpty())
                painter.fillRect(toDevice(pages[i].mark), Qt::black);
        }
    }
    return bytes;
}

QByteArray PdfFixture::withBrokenPage(int count, int broken, const QSizeF &size, const QRectF &mark)
{
    // Points, with the origin at the bottom-left corner.
    const double pt = 72 / 25.4;
    const QByteArray content = QStringLiteral("0 g %1 %2 %3 %4 re f\n")
                                   .arg(mark.x() * pt)
                                   .arg((size.height() - mark.bottom()) * pt)
                                   .arg(mark.width() * pt)
                                   .arg(mark.height() * pt)
                                   .toLatin1();
    // 1: catalogue, 2: page tree, 3: the mark, 4 on: the pages.
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>", QByteArray(),
                              "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" +
                                  content + "endstream"};
    QByteArray kids;
    for (int page = 1; page <= count; ++page) {
        kids += QByteArray::number(3 + page) + " 0 R ";
        objects << (page == broken
                        ? QByteArray("<< /Type /Pages /Parent 2 0 R /Kids [] /Count 1 >>")
                        : QStringLiteral("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %1 "
                                         "%2] /Contents 3 0 R >>")
                              .arg(size.width() * pt)
                              .arg(size.height() * pt)
                              .toLatin1());
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(count) + " >>";

    QByteArray bytes = "%PDF-1.4\n";
    QByteArray xref =
        "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (int i = 0; i < objects.size(); ++i) {
        xref += QByteArray::number(bytes.size()).rightJustified(10, '0') + " 00000 n \n";
        bytes += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const QByteArray start = QByteArray::number(bytes.size());
    bytes += xref + "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) +
             " /Root 1 0 R >>\nstartxref\n" + start + "\n%%EOF\n";
    return bytes;
}

QByteArray PdfFixture::pdf(int count, const QSizeF &size, const QRectF &mark)
{
    return pdf(QList<FixturePage>(count, FixturePage{size, mark}));
}

QByteArray PdfFixture::padded(const QByteArray &pdf, qint64 size)
{
    const qsizetype pointer = pdf.lastIndexOf("startxref");
    if (pointer < 0)
        return {};
    const QByteArray tail = pdf.mid(pointer);
    const qint64 filler = size - pdf.size() - tail.size() - 2;
    if (filler < 0)
        return {};
    return pdf + '%' + QByteArray(filler, 'x') + '\n' + tail;
}

bool PdfFixture::write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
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
    return contents(locked);
}
