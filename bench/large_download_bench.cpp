// Downloads one large PDF through the real service and prints it on a private CUPS queue: the time
// from the "printPdf" request to its reply and the service's peak memory meanwhile, a few rounds.

#include "CupsServer.h"
#include "HttpServer.h"
#include "PdfFixture.h"
#include "ProcessInfo.h"
#include "ServiceProcess.h"
#include "WsClient.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstdlib>

namespace {

// The same name is given to the private CUPS server as a queue and sent as the printer in every
// request, so each job lands in the queue that waitForJobs counts.
const QString kQueue = QStringLiteral("bench");

// The service is given only the URL and fetches the PDF itself, so the download is part of the
// measured time.
QString printPdfFrame(const QUrl &url)
{
    const QJsonObject options{{QStringLiteral("printer"), kQueue},
                              {QStringLiteral("copies"), 1},
                              {QStringLiteral("mWidth"), 210},
                              {QStringLiteral("mHeight"), 297}};
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("printPdf")},
                                  {QStringLiteral("url"), url.toString()},
                                  {QStringLiteral("pageOptions"), options}})
            .toJson());
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    // The first argument is the size in MiB, 100 by default; the second is the number of rounds, 3
    // by default.
    const qint64 mib = argc > 1 ? std::atoll(argv[1]) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // The target size is mib * 1024 * 1024 bytes, so the default 100 asks for 104857600 bytes.
    const QByteArray document = PdfFixture::padded(
        PdfFixture::pdf(1, QSizeF(210, 297), QRectF(20, 20, 60, 30)), mib * 1024 * 1024);

    CupsServer cups;
    HttpServer http;
    if (!cups.start({kQueue}) || !http.start())
        return 1;
    http.serve(QStringLiteral("/doc.pdf"), document);
    ServiceProcess service;
    // The service runs in the CUPS helper's environment, so its prints go to the private server.
    service.setEnvironment(cups.environment());
    WsClient client;
    if (!service.start() || !client.open(service.port())) {
        std::fprintf(stderr, "service did not start:\n%s\n", qPrintable(service.log()));
        return 1;
    }

    for (int round = 1; round <= rounds; ++round) {
        // VmRSS and VmHWM are read from the process status in KiB and divided by 1024 to give MiB.
        const double idle = service.statusKiB("VmRSS") / 1024.0;
        // The peak is reset before each request, so the VmHWM read afterwards covers this round
        // only.
        ProcessInfo::resetPeak(service.pid());
        QElapsedTimer timer;
        timer.start();
        client.send(printPdfFrame(http.url(QStringLiteral("/doc.pdf"))));
        const QJsonObject reply = client.nextJson(120000);
        const double seconds = timer.elapsed() / 1000.0;
        const double peak = service.statusKiB("VmHWM") / 1024.0;
        // Counts are cumulative: round 2 expects two jobs in the queue. A round passes only with
        // code 1000, every job landed and the service's job files gone.
        if (reply.value(QStringLiteral("code")).toInt() != 1000 ||
            cups.waitForJobs(kQueue, round, 120000).size() != round ||
            !service.waitForNoJobFiles(120000)) {
            std::fprintf(stderr, "job failed: %s\n%s\n",
                         QJsonDocument(reply).toJson(QJsonDocument::Compact).constData(),
                         qPrintable(service.log().right(3000)));
            return 1;
        }
        std::printf("%lld MiB document, round %d: %.2f s request to reply, peak RSS %.0f MiB "
                    "(idle %.0f MiB)\n",
                    mib, round, seconds, peak, idle);
        // Flushed so that each round's line shows at once even when stdout is piped.
        std::fflush(stdout);
    }
    client.close();
    service.stop();
    return 0;
}
