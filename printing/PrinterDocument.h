#pragma once

#include <QString>

#include <memory>

class QFile;
class QPrinter;
class QTemporaryFile;

// The document a printer job writes, held in a file of the job's own until it is handed to the
// print system, so that a document cut short or damaged on its way to the disk never reaches a
// queue. The file goes with the object.
class PrinterDocument
{
public:
    PrinterDocument();
    ~PrinterDocument();

    // Makes the file and has the printer write its document there instead of handing it over
    // itself; false with the system's reason.
    bool attach(QPrinter &printer, QString *reason);
    // Whether the file holds a whole PDF, every object where its cross-reference table says.
    // Otherwise `reason` tells why where the system can say, and is empty where it cannot.
    bool isWhole(QString *reason) const;
    QString fileName() const;

private:
    static bool isWholePdf(QFile &file);
    // What writing to the file says now: the reason of a write that just failed, or empty.
    QString writeFailure() const;

    std::unique_ptr<QTemporaryFile> m_file;
};
