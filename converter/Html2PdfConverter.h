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
    bool writeOutput(const QByteArray &pdf) const;
    void onTimeLimit();
    void finish(bool ok);

    // Where the current job stands: only the steps of the job that run() started may finish it,
    // and only once (the time limit may have finished it already).
    enum class Phase { Idle, Loading, Restyling, Writing };

    QString m_html;
    QString m_outputPath;
    std::unique_ptr<ConverterPage> m_page;
    double m_width = 0;
    double m_height = 0;
    double m_marginTop = 0;
    double m_marginLeft = 0;
    int m_orientation = 0;
    Phase m_phase = Phase::Idle;
    // A page that never finishes (an endless script, a resource that never comes) must not hold
    // the queue: the job fails once this runs out.
    QTimer m_timeLimit;
};
