#pragma once

#include <QByteArray>
#include <QImage>
#include <QSizeF>
#include <QString>
#include <QStringList>

// Looks into PDF documents with poppler-utils (pdfinfo, pdftoppm, pdftotext).
class PdfTools
{
public:
    static bool isPdf(const QByteArray &pdf);
    // Page count; -1 when the document cannot be read.
    static int pageCount(const QByteArray &pdf);
    // Size of the given page (1-based) in points as the document states it; empty on failure.
    static QSizeF pageSize(const QByteArray &pdf, int page = 1);
    // The given page (1-based) rasterised at the given resolution; null on failure.
    static QImage renderPage(const QByteArray &pdf, int page, int dpi);
    // The document's text in reading order.
    static QString text(const QByteArray &pdf);
    // Names of the fonts the document uses, without subset prefixes.
    static QStringList fonts(const QByteArray &pdf);
};
