#include "printing/PrintTask.h"

#include "platform/PlatformMessageBox.h"
#include "printing/PrintService.h"

#include <QDateTime>
#include <QDebug>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>
#include <QPrinterInfo>
#include <QTemporaryFile>
#include <QTransform>

#include <memory>

extern "C" {
#include <mupdf/fitz.h>
}

namespace {

// MuPDF reports errors by longjmp. Each call gets a frame of its own that holds plain C values
// only, so that a jump never passes over a C++ object.

bool registerHandlers(fz_context *ctx)
{
    fz_try(ctx)
    {
        fz_register_document_handlers(ctx);
    }
    fz_catch(ctx)
    {
        return false;
    }
    return true;
}

bool openDocument(fz_context *ctx, const char *path, fz_document **doc)
{
    fz_try(ctx)
    {
        *doc = fz_open_document(ctx, path);
    }
    fz_catch(ctx)
    {
        return false;
    }
    return true;
}

bool countPages(fz_context *ctx, fz_document *doc, int *count)
{
    fz_try(ctx)
    {
        *count = fz_count_pages(ctx, doc);
    }
    fz_catch(ctx)
    {
        return false;
    }
    return true;
}

bool renderPage(fz_context *ctx, fz_document *doc, int number, fz_matrix ctm, fz_pixmap **pixmap)
{
    fz_try(ctx)
    {
        *pixmap = fz_new_pixmap_from_page_number(ctx, doc, number, ctm, fz_device_rgb(ctx), 0);
    }
    fz_catch(ctx)
    {
        return false;
    }
    return true;
}

void showError(const QString &text)
{
    PlatformMessageBox::information(QObject::tr("error"), text);
}

} // namespace

PrintTask::PrintTask(QObject *parent) : QObject(parent) {}

PrintTask::~PrintTask()
{
    qDebug() << "PrintTask destory.";
}

int PrintTask::setParams(QTemporaryFile *file, QString printerName, int copies, int printLayout,
                         int top, int bottom, int left, int right, int mWidth, int mHeight)
{
    m_file = file;
    m_printerName = printerName;
    m_copies = copies;
    m_printLayout = printLayout;
    m_top = top;
    m_bottom = bottom;
    m_left = left;
    m_right = right;
    m_mWidth = mWidth;
    m_mHeight = mHeight;
    return 0;
}

void PrintTask::run()
{
    runReal(m_file, m_printerName, m_copies, m_printLayout, m_top, m_bottom, m_left, m_right,
            m_mWidth, m_mHeight);
    m_file->close();
    m_file->deleteLater();
}

int PrintTask::runReal(QTemporaryFile *file, QString printerName, int copies, int printLayout,
                       int top, int bottom, int left, int right, int mWidth, int mHeight)
{
    Q_UNUSED(bottom);
    Q_UNUSED(right);
    qDebug() << "PrintTask#runReal: " << file->fileName();

    const float zoom = 1000;
    m_ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (!m_ctx) {
        qDebug() << "cannot create mupdf context";
        showError(QObject::tr("cannot create mupdf context"));
        return -1;
    }

    const auto dropMuPdf = [this] {
        if (m_doc)
            fz_drop_document(m_ctx, m_doc);
        m_doc = nullptr;
        fz_drop_context(m_ctx);
        m_ctx = nullptr;
    };

    // Logs MuPDF's message and shows it to the local user after the translated text.
    const auto reportMuPdfError = [this](const char *text, const QString &translated) {
        const char *message = fz_caught_message(m_ctx);
        qDebug() << text << message;
        showError(translated + QString::fromUtf8(message));
    };

    if (!registerHandlers(m_ctx)) {
        qDebug() << "cannot register document handlers:" << fz_caught_message(m_ctx);
        showError(QObject::tr("cannot register document handlers"));
        dropMuPdf();
        return -1;
    }

    const std::string path = file->fileName().toStdString();
    if (!openDocument(m_ctx, path.c_str(), &m_doc)) {
        reportMuPdfError("cannot open document: ", QObject::tr("cannot open document: "));
        dropMuPdf();
        return -1;
    }

    int pageCount = 0;
    if (!countPages(m_ctx, m_doc, &pageCount)) {
        reportMuPdfError("cannot count number of pages: ",
                         QObject::tr("cannot count number of pages: "));
        dropMuPdf();
        return -1;
    }

    // A null printer info would silently bind the printer to the default queue.
    const QPrinterInfo printerInfo = PrintService::printerByName(printerName);
    if (printerInfo.isNull()) {
        qDebug() << "Printer " << printerName << " not found.";
        dropMuPdf();
        return -1;
    }

    const fz_matrix ctm = fz_scale(zoom / 100, zoom / 100);

    auto printer = std::make_unique<QPrinter>(printerInfo, QPrinter::ScreenResolution);
    printer->setCopyCount(copies);
    printer->setDuplex(QPrinter::DuplexNone);
    printer->setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
    // An axis of 0 or less keeps the printer's own page size on that axis.
    if (mWidth > 0 || mHeight > 0) {
        const QSizeF own = printer->pageLayout().pageSize().size(QPageSize::Millimeter);
        const QSizeF size(mWidth > 0 ? double(mWidth) : own.width(),
                          mHeight > 0 ? double(mHeight) : own.height());
        printer->setPageSize(
            QPageSize(size, QPageSize::Millimeter, QString(), QPageSize::FuzzyMatch));
    }
    printer->setPageOrientation(printLayout == 1 ? QPageLayout::Landscape : QPageLayout::Portrait);

    auto painter = std::make_unique<QPainter>(printer.get());
    painter->setRenderHint(QPainter::Antialiasing, true);

    for (int i = 0; i < pageCount; ++i) {
        fz_pixmap *pixmap = nullptr;
        if (!renderPage(m_ctx, m_doc, i, ctm, &pixmap)) {
            reportMuPdfError("cannot render page: ", QObject::tr("cannot render page: "));
            dropMuPdf();
            painter.reset(); // ends the job with the pages drawn so far
            printer.reset();
            return -1;
        }

        QImage image = QImage(fz_pixmap_samples(m_ctx, pixmap), fz_pixmap_width(m_ctx, pixmap),
                              fz_pixmap_height(m_ctx, pixmap), fz_pixmap_stride(m_ctx, pixmap),
                              QImage::Format_RGB888)
                           .copy();
        // The copy holds the page from here on; at 720 dpi every raster less counts.
        fz_drop_pixmap(m_ctx, pixmap);

        const bool landscape = printer->pageLayout().orientation() == QPageLayout::Landscape;
        const bool wide = image.width() > image.height();
        if (landscape != wide) {
            image = image.transformed(QTransform().rotate(90.0, Qt::ZAxis), Qt::FastTransformation);
        }

        const int width = image.width();
        const int height = image.height();
        const QRectF viewport = painter->viewport();
        QSizeF fitted = QSizeF(image.size());
        fitted.scale(viewport.size(), Qt::KeepAspectRatio);
        painter->setViewport(int(viewport.x()), int(viewport.y()), int(fitted.width()),
                             int(fitted.height()));
        painter->setWindow(0, 0, width, height);

        const double dx = mWidth > 0 ? width * (double(left) / mWidth) : 0.0;
        const double dy = mHeight > 0 ? height * (double(top) / mHeight) : 0.0;
        // Shifting the target under a clip instead of reading from outside the image keeps the
        // PDF engine from copying the whole raster once more.
        painter->setClipRect(QRectF(0, 0, width, height));
        painter->drawImage(QRectF(dx, dy, width, height), image, QRectF(0, 0, width, height),
                           Qt::AutoColor);
        painter->setClipping(false);

        if (i < pageCount - 1)
            printer->newPage();
    }

    painter->end();
    qDebug() << QDateTime::currentDateTime().toString(Qt::TextDate) << "PrintService printed";
    dropMuPdf();
    painter.reset();
    printer.reset();
    return 0;
}
