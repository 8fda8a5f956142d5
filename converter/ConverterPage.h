#pragma once

#include <QByteArray>
#include <QString>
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
    // On a page whose former load is not over yet, the job's load starts once it is.
    void loadJob(const QString &html);
    // Prints the page as a PDF in memory; pdfPrinted hands it over, empty when that failed.
    void printJob(const QPageLayout &layout);
    // Replaces the job's document with an empty one and forgets the job in the page's history;
    // left tells whether the job's document is gone. It goes with everything it left pending
    // (events, workers, loads, timers) once the renderer has put the empty document in its
    // place, which a renderer held by one of the document's scripts never does.
    void leave();

    // Deletes the page now or, while it prints or reports, once that is over, without a word to
    // anybody in between.
    static void release(std::unique_ptr<ConverterPage> page);

signals:
    void jobLoadFinished(bool ok);
    void pdfPrinted(const QByteArray &pdf);
    void left(bool ok);

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;

private:
    // Which load of the converter's is under way. Settling: the empty document has taken the
    // place of the job's, and the page's loading is not over yet.
    enum class Load { None, Job, Leaving, Settling };

    void startJobLoad(const QString &html);
    void onLoadingChanged(const QWebEngineLoadingInfo &info);
    void onJobLoadEnded(const QWebEngineLoadingInfo &info);
    void onUrlChanged();
    void onPrinted(const QByteArray &pdf);
    void endLeaving(bool ok);
    void settle();
    // Emits from inside the page's own report: a page released meanwhile goes once it returns.
    template <typename Emit> void report(Emit emitSignal);

    Load m_load = Load::None;
    // Known once the engine asks for the job's navigation; the engine refuses an HTML text too
    // large to load before it asks, and reports that failure without an address.
    QUrl m_jobUrl;
    bool m_jobWaiting = false;
    QString m_waitingHtml;
    bool m_printing = false;
    bool m_reporting = false;
    bool m_released = false;
};
