/*
 * Looks up the system's printers anew on each call and runs each print job as a PrintTask on Qt's
 * global thread pool, so print returns before any page is rendered.
 */
#include "printing/PrintService.h"

#include "printing/PrintTask.h"

#include <QDebug>
#include <QPrinterInfo>
#include <QThreadPool>

PrintService::PrintService(QObject *parent) : QObject(parent) {}

PrintService::~PrintService()
{
    qDebug() << "PrintService destory.";
}

QList<QString> PrintService::printerNames()
{
    return QPrinterInfo::availablePrinterNames();
}

QPrinterInfo PrintService::printerByName(const QString &name)
{
    const QList<QPrinterInfo> printers = QPrinterInfo::availablePrinters();
    for (const QPrinterInfo &printer : printers) {
        if (printer.printerName() == name)
            return printer;
    }
    // A default-constructed info is null, which is how callers such as findPrinter tell that no
    // printer matched.
    return QPrinterInfo();
}

int PrintService::print(QTemporaryFile *file, QString printerName, int copies, int printLayout,
                        int top, int bottom, int left, int right, int mWidth, int mHeight)
{
    auto *task = new PrintTask;
    task->setParams(file, printerName, copies, printLayout, top, bottom, left, right, mWidth,
                    mHeight);
    // QRunnable auto-deletes by default, so the pool frees the task once run() returns.
    QThreadPool::globalInstance()->start(task);
    // Zero only means the job was queued; how it went is reported by the task itself.
    return 0;
}
