#pragma once

#include <QImage>
#include <QList>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QStringList>

// Reads printed PDFs back with poppler's pdfinfo, pdftoppm, pdftotext, pdffonts and pdfimages.
class PdfCheck
{
public:
    // Number of pages, -1 when the file is no readable PDF.
    static int pageCount(const QString &file);
    // Size of every page in points, rotation applied.
    static QList<QSizeF> pageSizes(const QString &file);
    // One page (counted from 1) rendered at `dpi`; null on failure.
    static QImage render(const QString &file, int page, int dpi);
    // Bounding box of the pixels darker than `threshold` (grey level), empty if there is none.
    static QRect darkBox(const QImage &image, int threshold = 128);
    // The dark box (pixels darker than `threshold`) of a page in millimetres from the page's
    // top-left corner.
    static QRectF markMm(const QString &file, int page, int dpi = 72, int threshold = 128);
    // The document's text in reading order.
    static QString text(const QString &file);
    // Names of the fonts the document uses, without subset prefixes.
    static QStringList fonts(const QString &file);
    // Pixel size of every image the document holds, in the order of its pages.
    static QList<QSize> imageSizes(const QString &file);
};
