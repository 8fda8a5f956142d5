#include "PdfFixture.h"

#include <QBuffer>
#include <QFile>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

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

QByteArray PdfFixture::pdf(int count, const QSizeF &size, const QRectF &mark)
{
    return pdf(QList<FixturePage>(count, FixturePage{size, mark}));
}

bool PdfFixture::write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}
