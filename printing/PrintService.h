#pragma once

#include <QList>
#include <QObject>
#include <QPrinterInfo>
#include <QString>

class QTemporaryFile;

// Starts print jobs on the process-wide thread pool.
class PrintService : public QObject
{
    Q_OBJECT
public:
    explicit PrintService(QObject *parent = nullptr);
    ~PrintService() override;

    static QList<QString> printerNames();
    // The installed printer of exactly this name (letter case and blanks count), asked of the
    // system anew each time; a null info when there is none.
    static QPrinterInfo printerByName(const QString &name);

    // Takes over the open, completely written file; the job closes and removes it.
    int print(QTemporaryFile *file, QString printerName, int copies, int printLayout, int top,
              int bottom, int left, int right, int mWidth, int mHeight);
};
