#include "printing/PrintTask.h"

#include "platform/PlatformMessageBox.h"
#include "platform/PrintSpooler.h"
#include "printing/PageTreeCheck.h"
#include "printing/PrintService.h"
#include "printing/PrinterDocument.h"
#include "printing/RasterBudget.h"
#include "printing/RenderWatchdog.h"

#include <QByteArray>
#include <QDateTime>
#include <QDebug>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPointF>
#include <QPrinter>
#include <QPrinterInfo>
#include <QScopeGuard>
#include <QTemporaryFile>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

extern "C" {
#include <mupdf/fitz.h>
}

namespace {

// 720 dpi, for every page whose image keeps within the limits below.
constexpr double kFullScale = 10;
// A page whose RGB raster at scale 10 would pass this is rendered at the largest scale that
// keeps it within: A3 and smaller keep scale 10, and bigger paper still gets far more than any
// printer resolves, since the raster is fitted to the paper anyway.
constexpr qint64 kMaxRasterBytes = qint64(512) * 1024 * 1024;
constexpr qint64 kRgbBytes = 3;
// Qt's PDF engine stores page images as JPEG, which takes no side longer than this: a longer
// image would come out empty.
constexpr qint64 kMaxImageSide = 65500;
// Rounding to whole pixels may push the image past a limit by a row or a column.
constexpr double kShrinkStep = 0.9999;
constexpr int kMaxShrinkSteps = 16;
// Less than this across, a page's image would hold nothing of it.
constexpr double kMinSidePixels = 1;
// What a page takes at its peak, in rasters of its size: MuPDF's pixmap beside our copy of it, or
// the copy beside its turned twin (the copy has four bytes a pixel, 2.7 rasters at most
// measured), then the copy beside what the PDF engine makes of it.
constexpr double kWorkingRasters = 3.0;
const char kOutOfMemory[] = "not enough memory for the page image";
const char kOutOfRange[] = "page size out of range for the page image";
const char kTooSlow[] = "page took too long to render";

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

// Whether the document stays locked: the empty password opens one that has only an owner
// password, whose pages print as they are.
bool checkPassword(fz_context *ctx, fz_document *doc, bool *locked)
{
    fz_try(ctx)
    {
        *locked = fz_needs_password(ctx, doc) && !fz_authenticate_password(ctx, doc, "");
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

// On failure `*page` may still hold a page to drop.
bool loadPage(fz_context *ctx, fz_document *doc, int number, fz_page **page, fz_rect *bounds)
{
    fz_try(ctx)
    {
        *page = fz_load_page(ctx, doc, number);
        *bounds = fz_bound_page(ctx, *page);
    }
    fz_catch(ctx)
    {
        return false;
    }
    return true;
}

// What fz_new_pixmap_from_page does, with a cookie for the run. On failure `*pixmap` is null.
bool renderPage(fz_context *ctx, fz_page *page, fz_rect bounds, fz_matrix ctm, fz_cookie *cookie,
                fz_pixmap **pixmap)
{
    fz_device *device = nullptr;
    fz_var(device);
    *pixmap = nullptr;
    fz_try(ctx)
    {
        *pixmap = fz_new_pixmap_with_bbox(
            ctx, fz_device_rgb(ctx), fz_round_rect(fz_transform_rect(bounds, ctm)), nullptr, 0);
        fz_clear_pixmap_with_value(ctx, *pixmap, 0xff);
        device = fz_new_draw_device(ctx, fz_identity, *pixmap);
        fz_run_page(ctx, page, device, ctm, cookie);
        fz_close_device(ctx, device);
    }
    fz_always(ctx)
    {
        fz_drop_device(ctx, device);
    }
    fz_catch(ctx)
    {
        fz_drop_pixmap(ctx, *pixmap);
        *pixmap = nullptr;
        return false;
    }
    return true;
}

// Renders the page within the page time limit; false with the reason in `error` otherwise.
bool renderInTime(fz_context *ctx, fz_page *page, fz_rect bounds, fz_matrix ctm, fz_pixmap **pixmap,
                  QByteArray *error)
{
    fz_cookie cookie = {};
    bool rendered = false;
    {
        RenderWatchdog watchdog(&cookie.abort);
        rendered = renderPage(ctx, page, bounds, ctm, &cookie, pixmap);
    }
    // An aborted run may end without an error, its raster unfinished.
    if (cookie.abort) {
        fz_drop_pixmap(ctx, *pixmap);
        *pixmap = nullptr;
        *error = kTooSlow;
        return false;
    }
    if (!rendered) {
        *error = fz_caught_message(ctx);
        return false;
    }
    return true;
}

struct RasterSize
{
    qint64 width = 0;
    qint64 height = 0;
};

// The pixmap MuPDF makes of the page at this scale, rounded to whole pixels as MuPDF rounds it.
RasterSize rasterSize(fz_rect bounds, float scale)
{
    const fz_irect box = fz_round_rect(fz_transform_rect(bounds, fz_scale(scale, scale)));
    return {std::max<qint64>(0, qint64(box.x1) - box.x0),
            std::max<qint64>(0, qint64(box.y1) - box.y0)};
}

qint64 rasterBytes(const RasterSize &size)
{
    return size.width * size.height * kRgbBytes;
}

bool withinLimits(const RasterSize &size)
{
    return size.width <= kMaxImageSide && size.height <= kMaxImageSide &&
           rasterBytes(size) <= kMaxRasterBytes;
}

// Scale 10, or the largest scale below it at which a page of this size in points keeps both
// limits. Worked out from the page's own size, since MuPDF clamps the pixel coordinates of a
// far bigger page.
double limitScale(double width, double height)
{
    const double bySide = double(kMaxImageSide) / std::max(width, height);
    const double byBytes = std::sqrt(double(kMaxRasterBytes) / (kRgbBytes * width * height));
    return std::min({kFullScale, bySide, byBytes});
}

// A page of this size in points comes out at least a pixel across at the scale that keeps the
// limits; an empty or endless one does not.
bool drawableSize(double width, double height)
{
    return std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0 &&
           std::min(width, height) * limitScale(width, height) >= kMinSidePixels;
}

// The scale the page is rendered at; false when no scale gives an image of the page within the
// limits.
bool rasterScale(fz_rect bounds, float *scale)
{
    const double width = double(bounds.x1) - bounds.x0;
    const double height = double(bounds.y1) - bounds.y0;
    if (!drawableSize(width, height))
        return false;
    *scale = float(limitScale(width, height));
    for (int step = 0; step < kMaxShrinkSteps && !withinLimits(rasterSize(bounds, *scale)); ++step)
        *scale = float(*scale * kShrinkStep);
    return withinLimits(rasterSize(bounds, *scale));
}

void showError(const QString &text)
{
    PlatformMessageBox::information(QObject::tr("error"), text);
}

// Logs the reason and shows it to the local user after the translated text.
void reportError(const char *text, const QString &translated, const QByteArray &reason)
{
    qDebug() << text << reason.constData();
    showError(translated + QString::fromUtf8(reason));
}

void reportOpenFailure(const QByteArray &reason)
{
    reportError("cannot open document: ", QObject::tr("cannot open document: "), reason);
}

// A document that only a password opens: MuPDF would hand out its pages blank.
bool unlockDocument(fz_context *ctx, fz_document *doc)
{
    bool locked = false;
    if (!checkPassword(ctx, doc, &locked)) {
        reportOpenFailure(fz_caught_message(ctx));
        return false;
    }
    if (locked) {
        reportOpenFailure(QObject::tr("the document needs a password to open").toUtf8());
        return false;
    }
    return true;
}

void reportRenderError(const QByteArray &reason)
{
    reportError("cannot render page: ", QObject::tr("cannot render page: "), reason);
}

// A null printer info would silently bind the printer to the default queue.
bool findPrinter(const QString &name, QPrinterInfo *info)
{
    *info = PrintService::printerByName(name);
    if (info->isNull()) {
        qDebug() << "Printer " << name << " not found.";
        return false;
    }
    return true;
}

std::unique_ptr<QPrinter> setUpPrinter(const QPrinterInfo &info, int copies, int printLayout,
                                       int mWidth, int mHeight)
{
    auto printer = std::make_unique<QPrinter>(info, QPrinter::ScreenResolution);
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
    return printer;
}

void reportRefusal(const QString &reason)
{
    reportError("the printer refused the job: ", QObject::tr("the printer refused the job: "),
                reason.toUtf8());
}

void reportUnwritable(const QString &reason)
{
    reportError(
        "cannot write the print document: ", QObject::tr("cannot write the print document: "),
        (reason.isEmpty() ? QObject::tr("the document could not be written whole") : reason)
            .toUtf8());
}

// Where the service hands the job to the print system itself, the printer writes its document
// into a file of the job's own.
bool attachDocument(QPrinter &printer, PrinterDocument &document)
{
    QString reason;
    if (!PrintSpooler::submitsFile() || document.attach(printer, &reason))
        return true;
    reportUnwritable(reason);
    return false;
}

// Hands the printer's ended document to the print system, only when it was written whole.
bool submitDocument(const QPrinter &printer, const PrinterDocument &document, bool ended)
{
    QString reason;
    const bool whole = document.isWhole(&reason);
    if (!ended || !whole) {
        reportUnwritable(reason);
        return false;
    }
    if (!PrintSpooler::submit(printer, document.fileName(), &reason)) {
        reportRefusal(reason);
        return false;
    }
    return true;
}

// Ends the painter and sees the job into the print system; false, reported, when it did not get
// there.
bool endJob(QPainter &painter, const QPrinter &printer, const PrinterDocument &document)
{
    const bool ended = painter.end();
    if (PrintSpooler::submitsFile())
        return submitDocument(printer, document, ended);
    // Qt handed the document over as the painter ended.
    if (!ended)
        reportRefusal(PrintSpooler::lastError());
    return ended;
}

// "left" of "mWidth" and "top" of "mHeight"; no shift on an axis without a size.
QPointF shiftFraction(int left, int top, int mWidth, int mHeight)
{
    return QPointF(mWidth > 0 ? double(left) / mWidth : 0.0,
                   mHeight > 0 ? double(top) / mHeight : 0.0);
}

// The pixmap's pixels in an image of their own; the pixmap is dropped at once, since at 720 dpi
// every raster less counts. The copy is made in the format the PDF engine takes as it is: the
// engine would otherwise convert it, and draw nothing without a word when that conversion finds
// no memory. Null when there was no memory for the copy.
QImage ownedImage(fz_context *ctx, fz_pixmap *pixmap)
{
    const auto drop = qScopeGuard([ctx, pixmap] {
        fz_drop_pixmap(ctx, pixmap);
    });
    return QImage(fz_pixmap_samples(ctx, pixmap), fz_pixmap_width(ctx, pixmap),
                  fz_pixmap_height(ctx, pixmap), fz_pixmap_stride(ctx, pixmap),
                  QImage::Format_RGB888)
        .convertToFormat(QImage::Format_RGB32);
}

// Fits the image into `area` and draws it there, its content moved by `shift` of its size.
void fitAndDraw(QPainter &painter, const QImage &image, const QRectF &area, const QPointF &shift)
{
    const int width = image.width();
    const int height = image.height();
    QSizeF fitted = QSizeF(image.size());
    fitted.scale(area.size(), Qt::KeepAspectRatio);
    painter.setViewport(int(area.x()), int(area.y()), int(fitted.width()), int(fitted.height()));
    painter.setWindow(0, 0, width, height);

    const double dx = width * shift.x();
    const double dy = height * shift.y();
    // Shifting the target under a clip instead of reading from outside the image keeps the PDF
    // engine from copying the whole raster once more.
    painter.setClipRect(QRectF(0, 0, width, height));
    painter.drawImage(QRectF(dx, dy, width, height), image, QRectF(0, 0, width, height),
                      Qt::AutoColor);
    painter.setClipping(false);
}

// Draws a rendered page, on a new sheet unless it is the first, turned to the paper's
// orientation where its shape differs, fitted into `area`. Takes the pixmap over. False when
// memory ran out.
bool drawPage(fz_context *ctx, QPainter &painter, QPrinter &printer, fz_pixmap *pixmap,
              bool newSheet, const QRectF &area, const QPointF &shift)
{
    // Qt answers a failed image allocation with a null image, the PDF engine with a throw.
    try {
        QImage image = ownedImage(ctx, pixmap);
        const bool landscape = printer.pageLayout().orientation() == QPageLayout::Landscape;
        const bool wide = image.width() > image.height();
        if (!image.isNull() && landscape != wide)
            image = image.transformed(QTransform().rotate(90.0, Qt::ZAxis), Qt::FastTransformation);
        if (image.isNull())
            return false;
        // The sheet is opened only for a page that is ready, so that a failure leaves exactly the
        // pages drawn before it.
        if (newSheet)
            printer.newPage();
        fitAndDraw(painter, image, area, shift);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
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

    // Declared in the order they come into being; every failure has been reported by the step
    // that met it and ends on the one release road below.
    QPrinterInfo printerInfo;
    PrinterDocument document;
    std::unique_ptr<QPrinter> printer;
    std::unique_ptr<QPainter> painter;
    int pageCount = 0;
    bool printed =
        loadDocument(file->fileName(), &pageCount) && findPrinter(printerName, &printerInfo);
    if (printed) {
        printer = setUpPrinter(printerInfo, copies, printLayout, mWidth, mHeight);
        printed = attachDocument(*printer, document);
    }
    if (printed) {
        painter = std::make_unique<QPainter>(printer.get());
        painter->setRenderHint(QPainter::Antialiasing, true);
        printed =
            printPages(*painter, *printer, pageCount, shiftFraction(left, top, mWidth, mHeight));
    }
    if (printed) {
        printed = endJob(*painter, *printer, document);
        if (printed)
            qDebug() << QDateTime::currentDateTime().toString(Qt::TextDate)
                     << "PrintService printed";
    }

    closeDocument();
    // A job cut short by a page ends with the pages drawn before it.
    if (painter && painter->isActive())
        endJob(*painter, *printer, document);
    // The painter goes before its printer.
    painter.reset();
    printer.reset();
    return printed ? 0 : -1;
}

bool PrintTask::loadDocument(const QString &fileName, int *pageCount)
{
    m_ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (!m_ctx) {
        qDebug() << "cannot create mupdf context";
        showError(QObject::tr("cannot create mupdf context"));
        return false;
    }
    if (!registerHandlers(m_ctx)) {
        qDebug() << "cannot register document handlers:" << fz_caught_message(m_ctx);
        showError(QObject::tr("cannot register document handlers"));
        return false;
    }
    const std::string path = fileName.toStdString();
    if (!openDocument(m_ctx, path.c_str(), &m_doc)) {
        reportOpenFailure(fz_caught_message(m_ctx));
        return false;
    }
    if (!unlockDocument(m_ctx, m_doc))
        return false;
    if (!countPages(m_ctx, m_doc, pageCount)) {
        reportError("cannot count number of pages: ", QObject::tr("cannot count number of pages: "),
                    fz_caught_message(m_ctx));
        return false;
    }
    // Fails as the look-up of a page in a cyclic tree does, but before anything is printed.
    PageTreeCheck tree(m_ctx);
    if (!tree.isTree(m_doc)) {
        reportRenderError(tree.reason());
        return false;
    }
    return true;
}

void PrintTask::closeDocument()
{
    if (m_doc)
        fz_drop_document(m_ctx, m_doc);
    m_doc = nullptr;
    if (m_ctx)
        fz_drop_context(m_ctx);
    m_ctx = nullptr;
}

bool PrintTask::printPages(QPainter &painter, QPrinter &printer, int pageCount,
                           const QPointF &shift)
{
    // The painter's viewport keeps what the page before set; before the first page it is the
    // whole paintable area, which every page is fitted into.
    const QRectF area = painter.viewport();
    QByteArray error;
    for (int i = 0; i < pageCount; ++i) {
        if (!printPage(painter, printer, area, i, shift, &error)) {
            reportRenderError(error);
            return false;
        }
    }
    return true;
}

bool PrintTask::printPage(QPainter &painter, QPrinter &printer, const QRectF &area, int number,
                          const QPointF &shift, QByteArray *error)
{
    fz_page *page = nullptr;
    const auto dropPage = qScopeGuard([this, &page] {
        fz_drop_page(m_ctx, page);
    });
    fz_rect bounds;
    if (!loadPage(m_ctx, m_doc, number, &page, &bounds)) {
        *error = fz_caught_message(m_ctx);
        return false;
    }

    float scale = 0;
    if (!rasterScale(bounds, &scale)) {
        *error = kOutOfRange;
        return false;
    }

    // Taken before the page is rendered and given back once it is drawn or has failed, before
    // any box holds this thread.
    RasterBudget &budget = RasterBudget::global();
    const qint64 claimed =
        budget.claim(qint64(double(rasterBytes(rasterSize(bounds, scale))) * kWorkingRasters));
    const auto giveBack = qScopeGuard([&budget, claimed] {
        budget.release(claimed);
    });

    fz_pixmap *pixmap = nullptr;
    if (!renderInTime(m_ctx, page, bounds, fz_scale(scale, scale), &pixmap, error))
        return false;
    if (!drawPage(m_ctx, painter, printer, pixmap, number > 0, area, shift)) {
        *error = kOutOfMemory;
        return false;
    }
    return true;
}
