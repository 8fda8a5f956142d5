/*
 * Hands a printer's finished document to the print system and reports the system's reason when it
 * is refused. On Windows no file is taken and submit() only reports failure with the last system
 * error. Elsewhere submit() turns the printer's page size, copies, collation, duplex and
 * orientation into CUPS options and prints the file to the printer's CUPS queue.
 */
#include "platform/PrintSpooler.h"

#include <QPageLayout>
#include <QPageSize>
#include <QPrinter>

#ifdef Q_OS_WIN

bool PrintSpooler::submitsFile()
{
    return false;
}

bool PrintSpooler::submit(const QPrinter &, const QString &, QString *reason)
{
    *reason = lastError();
    // Reports failure and passes back the current system error text as the reason.
    return false;
}

QString PrintSpooler::lastError()
{
    return qt_error_string();
}

#else
#include <QByteArray>
#include <QList>
#include <QPair>

#include <vector>

#include <cups/cups.h>

namespace {

using JobOption = QPair<QByteArray, QByteArray>;

const char *sides(const QPrinter &printer)
{
    switch (printer.duplex()) {
    case QPrinter::DuplexNone:
        return "one-sided";
    case QPrinter::DuplexAuto:
        // Automatic duplex flips along the long edge in portrait and along the short edge in
        // landscape.
        return printer.pageLayout().orientation() == QPageLayout::Portrait ? "two-sided-long-edge"
                                                                           : "two-sided-short-edge";
    case QPrinter::DuplexLongSide:
        return "two-sided-long-edge";
    case QPrinter::DuplexShortSide:
        return "two-sided-short-edge";
    }
    // Any other duplex value gives no sides option at all.
    return nullptr;
}

// What Qt's own CUPS hand-over sends, in its order.
QList<JobOption> jobOptions(const QPrinter &printer)
{
    QList<JobOption> options;
    options.append(JobOption("media", printer.pageLayout().pageSize().key().toLocal8Bit()));
    const int copies = printer.copyCount();
    // A single copy sends neither copies nor Collate.
    if (copies > 1)
        options.append(JobOption("copies", QByteArray::number(copies)));
    if (copies > 1 && printer.collateCopies())
        options.append(JobOption("Collate", "True"));
    if (const char *value = sides(printer))
        options.append(JobOption("sides", value));
    if (printer.pageLayout().orientation() == QPageLayout::Landscape)
        options.append(JobOption("landscape", ""));
    return options;
}

} // namespace

bool PrintSpooler::submitsFile()
{
    return true;
}

bool PrintSpooler::submit(const QPrinter &printer, const QString &file, QString *reason)
{
    QList<JobOption> options = jobOptions(printer);
    std::vector<cups_option_t> cupsOptions;
    cupsOptions.reserve(size_t(options.size()));
    // Each CUPS option points into the byte arrays held by the options list, so the list must
    // outlive cupsPrintFile.
    for (JobOption &option : options)
        cupsOptions.push_back({option.first.data(), option.second.data()});
    // The queue's name without the instance that may follow it.
    const QByteArray queue = printer.printerName().section(QLatin1Char('/'), 0, 0).toLocal8Bit();
    const int job = cupsPrintFile(queue.constData(), file.toLocal8Bit().constData(),
                                  printer.docName().toLocal8Bit().constData(),
                                  int(cupsOptions.size()), cupsOptions.data());
    // cupsPrintFile returns the new job's id, and 0 when the job was not taken.
    if (job == 0) {
        *reason = lastError();
        return false;
    }
    return true;
}

QString PrintSpooler::lastError()
{
    return QString::fromUtf8(cupsLastErrorString());
}
#endif
