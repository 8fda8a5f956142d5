#pragma once

#include <QObject>
#include <QRunnable>
#include <QString>

class QByteArray;
class QPainter;
class QPointF;
class QPrinter;
class QRectF;
class QTemporaryFile;
typedef struct fz_context fz_context;
typedef struct fz_document fz_document;

// One print job: renders every page of a document with MuPDF and paints it onto a printer.
class PrintTask : public QObject, public QRunnable
{
    Q_OBJECT
public:
    explicit PrintTask(QObject *parent = nullptr);
    ~PrintTask() override;

    int setParams(QTemporaryFile *file, QString printerName, int copies, int printLayout, int top,
                  int bottom, int left, int right, int mWidth, int mHeight);
    void run() override;
    int runReal(QTemporaryFile *file, QString printerName, int copies, int printLayout, int top,
                int bottom, int left, int right, int mWidth, int mHeight);

private:
    // Context, document and page count; a failure is reported here.
    bool loadDocument(const QString &fileName, int *pageCount);
    void closeDocument();
    // `shift` is the move of the content as a fraction of the drawn page.
    bool printPages(QPainter &painter, QPrinter &printer, int pageCount, const QPointF &shift);
    // Fits the page into `area`.
    bool printPage(QPainter &painter, QPrinter &printer, const QRectF &area, int number,
                   const QPointF &shift, QByteArray *error);

    QTemporaryFile *m_file = nullptr;
    QString m_printerName;
    int m_copies = 0;
    int m_printLayout = 0;
    int m_top = 0;
    int m_bottom = 0;
    int m_left = 0;
    int m_right = 0;
    int m_mWidth = 0;
    int m_mHeight = 0;
    fz_context *m_ctx = nullptr;
    fz_document *m_doc = nullptr;
};
