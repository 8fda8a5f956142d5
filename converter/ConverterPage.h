#pragma once

#include <QByteArray>
#include <QUrl>
#include <QWebEnginePage>

#include <memory>

class QPageLayout;
class QWebEngineLoadingInfo;

// The converter's web page. It loads only what the converter gives it: every navigation that the
// page starts by itself (a script, a refresh, a form, a reload) is refused, so that no page can
// replace or cancel the load of a later job. Of all the loads it sees, it reports the end of the
// job's own load alone; a page that starts a navigation before its own load is over fails it.
// A page that prints is kept until its print has reported: the engine calls back into it even
// once it is deleted.
class ConverterPage : public QWebEnginePage
{
    Q_OBJECT
public:
    explicit ConverterPage(QObject *parent = nullptr);

    // Replaces the page's content with the HTML text; jobLoadFinished tells how that load ended.
    void loadJob(const QString &html);
    // Prints the page as a PDF in memory; pdfPrinted hands it over, empty when that failed.
    void printJob(const QPageLayout &layout);

    // Deletes the page now or, while it prints, once the print has reported, without a word to
    // anybody.
    static void release(std::unique_ptr<ConverterPage> page);

signals:
    void jobLoadFinished(bool ok);
    void pdfPrinted(const QByteArray &pdf);

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;

private:
    void onLoadingChanged(const QWebEngineLoadingInfo &info);
    void onPrinted(const QByteArray &pdf);

    bool m_jobLoading = false;
    bool m_printing = false;
    bool m_released = false;
    // Known once the engine asks for the job's navigation; the engine refuses an HTML text too
    // large to load before it asks, and reports that failure without an address.
    QUrl m_jobUrl;
};
