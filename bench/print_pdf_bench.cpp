// Prints a 10-page A4 PDF through the real service onto a private CUPS queue and reports the time
// from request to the queue's output file and the service's peak memory.

#include "CupsServer.h"
#include "HttpServer.h"
#include "ProcessInfo.h"
#include "ServiceProcess.h"
#include "WsClient.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <cstdio>

namespace {

// Used both as the queue created on the private CUPS server and as the printer each request names.
const QString kQueue = QStringLiteral("bench");

// Returns false when the painter cannot open the file at path.
bool writeDocument(const QString &path, int pages)
{
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(15, 15, 15, 15), QPageLayout::Millimeter);
    writer.setResolution(300);
    QPainter painter(&writer);
    if (!painter.isActive())
        return false;
    // At 300 dpi with 15 mm margins the area is about 2126 by 3153 pixels.
    const QRect area = painter.viewport();
    QFont font = painter.font();
    font.setPointSize(11);
    painter.setFont(font);
    for (int page = 0; page < pages; ++page) {
        if (page > 0)
            writer.newPage();
        painter.fillRect(QRect(area.left(), area.top(), area.width(), 120), QColor(30, 60, 140));
        int y = 200;
        // Lines are 60 pixels apart, from y = 200 down to 400 pixels above the bottom: about 43
        // lines per page.
        for (int line = 0; y < area.height() - 400; ++line, y += 60) {
            painter.drawText(area.left(), y,
                             QStringLiteral("Page %1, line %2: the quick brown fox jumps over "
                                            "the lazy dog 0123456789")
                                 .arg(page + 1)
                                 .arg(line + 1));
        }
        painter.setBrush(QColor(200, 40, 40));
        // A 600-pixel circle sits 100 pixels in from the bottom-right corner.
        painter.drawEllipse(QRect(area.right() - 700, area.bottom() - 700, 600, 600));
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // A missing output path exits with 2, kept apart from a failed run, which exits with 1.
    if (argc < 2) {
        std::fprintf(stderr, "usage: print_pdf_bench <document.pdf to write>\n");
        return 2;
    }
    const QString document = QString::fromLocal8Bit(argv[1]);
    const int pages = 10;
    if (!writeDocument(document, pages)) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    QFile file(document);
    file.open(QIODevice::ReadOnly);
    // The written file is read back whole and served from memory over HTTP.
    const QByteArray bytes = file.readAll();

    CupsServer cups;
    HttpServer http;
    if (!cups.start({kQueue}) || !http.start())
        return 1;
    http.serve(QStringLiteral("/doc.pdf"), bytes);
    ServiceProcess service;
    service.setEnvironment(cups.environment());
    if (!service.start()) {
        std::fprintf(stderr, "service did not start:\n%s\n", qPrintable(service.log()));
        return 1;
    }
    WsClient client;
    if (!client.open(service.port()))
        return 1;
    const qint64 pid = service.pid();

    // One A4 page of 595 by 842 points at scale 10 with 3 bytes per pixel: 5950 * 8420 * 3 bytes,
    // about 143 MiB, the yardstick for the memory growth reported below.
    const double rasterMiB = 595.0 * 10 * 842.0 * 10 * 3 / 1024 / 1024;
    std::printf("document: %d A4 pages, %lld bytes; one page at scale 10 is %.0f MiB of RGB\n",
                pages, static_cast<long long>(bytes.size()), rasterMiB);
    // Jobs pile up in the queue, so the expected count rises by one per layout.
    int landed = 0;
    // Layout 0 prints portrait and layout 1 landscape, with the pages turned.
    for (const int layout : {0, 1}) {
        const double idle = service.statusKiB("VmRSS") / 1024.0;
        ProcessInfo::resetPeak(pid);
        const QJsonObject options{{QStringLiteral("printer"), kQueue},
                                  {QStringLiteral("copies"), 1},
                                  {QStringLiteral("printLayout"), layout},
                                  {QStringLiteral("mWidth"), 210},
                                  {QStringLiteral("mHeight"), 297}};
        const QJsonObject request{
            {QStringLiteral("cmd"), QStringLiteral("printPdf")},
            {QStringLiteral("url"), http.url(QStringLiteral("/doc.pdf")).toString()},
            {QStringLiteral("pageOptions"), options}};
        QElapsedTimer timer;
        timer.start();
        client.send(QString::fromUtf8(QJsonDocument(request).toJson()));
        // The reply may take up to 60 s, while the output file may take up to 10 minutes to land.
        const QJsonObject reply = client.nextJson(60000);
        const QList<PrintedJob> jobs = cups.waitForJobs(kQueue, ++landed, 600000);
        const double seconds = timer.elapsed() / 1000.0;
        if (reply.value(QStringLiteral("code")).toInt() != 1000 || jobs.size() != landed) {
            std::fprintf(stderr, "job failed: %s\n%s\n",
                         QJsonDocument(reply).toJson(QJsonDocument::Compact).constData(),
                         qPrintable(service.log().right(3000)));
            return 1;
        }
        // The growth is divided by one raster: 287 MiB over idle reads as 2.0 rasters.
        const double peak = service.statusKiB("VmHWM") / 1024.0;
        std::printf("service, %s: %.2f s request to output file (%lld bytes), peak RSS %.0f MiB "
                    "(idle %.0f MiB, +%.0f MiB = %.1f rasters)\n",
                    layout == 1 ? "landscape (pages turned)" : "portrait", seconds,
                    static_cast<long long>(QFileInfo(jobs.last().file).size()), peak, idle,
                    peak - idle, (peak - idle) / rasterMiB);
    }
    client.close();
    service.stop();
    return 0;
}
