#include "converter/Html2PdfConverter.h"

#include <QDebug>
#include <QVariant>
#include <QWebEnginePage>

Html2PdfConverter::Html2PdfConverter() : m_page(std::make_unique<QWebEnginePage>(this))
{
    connect(m_page.get(), &QWebEnginePage::loadFinished, this, &Html2PdfConverter::loadFinished);
    connect(m_page.get(), &QWebEnginePage::pdfPrintingFinished, this,
            &Html2PdfConverter::pdfPrintingFinished);
}

Html2PdfConverter::~Html2PdfConverter()
{
    qDebug() << "Html2PdfConverter::~Html2PdfConverter()";
    m_page.reset();
}

int Html2PdfConverter::run(QString html, QString outputPath, int orientation, double width,
                           double height)
{
    m_html = html;
    m_outputPath = outputPath;
    m_orientation = orientation;
    m_width = width;
    m_height = height;
    return 0;
}

void Html2PdfConverter::loadFinished(bool ok)
{
    Q_UNUSED(ok);
}

void Html2PdfConverter::onScriptResult(const QVariant &result)
{
    Q_UNUSED(result);
}

void Html2PdfConverter::pdfPrintingFinished(const QString &filePath, bool success)
{
    Q_UNUSED(filePath);
    emit createPdfFinished(success);
}
