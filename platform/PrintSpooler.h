#pragma once

#include <QString>

class QPrinter;

// Hands a printer's finished document to the print system as one job. Qt hands its document to
// CUPS inside QPainter::end() and keeps the outcome to itself, so there the document is written
// to a file of the job's own and submitted from here, where a refusal can be seen. On Windows
// Qt's own hand-over stays, and QPainter::end() tells whether it was taken.
class PrintSpooler
{
public:
    // Whether the printer's document must go to a file for submit().
    static bool submitsFile();
    // Submits the document to the printer's queue with the options Qt gives the jobs it submits
    // itself; false with the print system's reason when the job is not taken.
    static bool submit(const QPrinter &printer, const QString &file, QString *reason);
    // The system's reason for the last failure of this thread.
    static QString lastError();
};
