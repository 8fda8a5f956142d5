// Starts the real service on a private CUPS server with a few queues and runs the round-trip
// client (roundtrip.py) against it for "ping" and "getPrinters"; prints one JSON line per command.

#include "CupsServer.h"
#include "ServiceProcess.h"

#include <QCoreApplication>
#include <QProcess>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: roundtrip_bench <python3> <roundtrip.py> [clients] [seconds]\n");
        return 2;
    }
    const QString python = QString::fromLocal8Bit(argv[1]);
    const QString script = QString::fromLocal8Bit(argv[2]);
    const QString clients = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QStringLiteral("50");
    const QString seconds = argc > 4 ? QString::fromLocal8Bit(argv[4]) : QStringLiteral("5");

    // Three queues, so that "getPrinters" asks the scheduler for a list worth the name.
    CupsServer cups;
    if (!cups.start({QStringLiteral("bench-office"), QStringLiteral("bench-label"),
                     QStringLiteral("bench-receipt")}))
        return 1;
    ServiceProcess service;
    service.setEnvironment(cups.environment());
    if (!service.start()) {
        std::fprintf(stderr, "service did not start:\n%s\n", qPrintable(service.log()));
        return 1;
    }

    int result = 0;
    for (const QString &command : {QStringLiteral("ping"), QStringLiteral("getPrinters")}) {
        QProcess client;
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.start(python, {script, QStringLiteral("--port"), QString::number(service.port()),
                              QStringLiteral("--command"), command, QStringLiteral("--clients"),
                              clients, QStringLiteral("--seconds"), seconds});
        if (!client.waitForFinished(seconds.toInt() * 1000 + 60000) || client.exitCode() != 0) {
            std::fprintf(stderr, "round-trip client failed for %s\n", qPrintable(command));
            client.kill();
            client.waitForFinished(5000);
            result = 1;
        }
        std::fputs(client.readAllStandardOutput().constData(), stdout);
        std::fflush(stdout);
    }
    service.stop();
    return result;
}
