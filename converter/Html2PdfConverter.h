#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>

class QByteArray;
class QVariant;
class ConverterPage;

// Turns one HTML text at a time into a PDF file.
class Html2PdfConverter : public QObject
{
    Q_OBJECT
public:
    Html2PdfConverter();
    ~Html2PdfConverter() override;

    int run(QString html, QString outputPath, int orientation, double width, double height);

    // For tests that make a page outlast the limit on purpose: applies to the jobs started from
    // then on. The service itself always runs with the default.
    static void setTimeLimit(std::chrono::milliseconds limit);

signals:
    void createPdfFinished(bool ok);

private slots:
    void loadFinished(bool ok);
    // The PDF of the job in its writing phase is in its file, or could not be made or stored.
    void pdfPrintingFinished(const QString &filePath, bool success);

private:
    static QString styleText();
    static QString scriptTemplate();

    void onScriptResult(const QVariant &result);
    void onPdfPrinted(const QByteArray &pdf);
    void onLeft(bool ok);
    bool writeOutput(const QByteArray &pdf) const;
    void onTimeLimit();
    void finish(bool ok);
    void answer();
    void makePage();
    void dropPage();

    // Where the current job stands: only the steps of the job that run() started may finish it,
    // and only once (the time limit may have finished it already).
    // Leaving: the job's outcome is known, and the page is leaving the job's document.
    enum class Phase { Idle, Loading, Restyling, Writing, Leaving };

    QString m_html;
    QString m_outputPath;
    // Serves job after job as long as each job's document goes when asked; a page that may still
    // run something of a job goes itself, and the next job gets a new one.
    std::unique_ptr<ConverterPage> m_page;
    double m_width = 0;
    double m_height = 0;
    double m_marginTop = 0;
    double m_marginLeft = 0;
    int m_orientation = 0;
    Phase m_phase = Phase::Idle;
    bool m_ok = false; // the outcome of the job, told once its document has gone
    // A page that never finishes (an endless script, a resource that never comes) must not hold
    // the queue: the job fails once this runs out. It also bounds the leaving of a document.
    QTimer m_timeLimit;
};
