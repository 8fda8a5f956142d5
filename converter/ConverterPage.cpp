#include "converter/ConverterPage.h"

#include <QDebug>
#include <QPageLayout>
#include <QPageRanges>
#include <QWebEngineHistory>
#include <QWebEngineLoadingInfo>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <utility>

namespace {

QUrl emptyDocument()
{
    return QUrl(QStringLiteral("about:blank"));
}

} // namespace

ConverterPage::ConverterPage(QObject *parent) : QWebEnginePage(parent)
{
    // A job's document gets the page's window as a new one would be: the name is the one thing
    // of it that a former job's document could have left there for it.
    QWebEngineScript freshName;
    freshName.setSourceCode(QStringLiteral("window.name = '';"));
    freshName.setInjectionPoint(QWebEngineScript::DocumentCreation);
    freshName.setWorldId(QWebEngineScript::MainWorld);
    freshName.setRunsOnSubFrames(false);
    scripts().insert(freshName);
    connect(this, &QWebEnginePage::loadingChanged, this, &ConverterPage::onLoadingChanged);
    connect(this, &QWebEnginePage::urlChanged, this, &ConverterPage::onUrlChanged);
}

void ConverterPage::loadJob(const QString &html)
{
    // The engine would report a load that starts while another is under way as one with it.
    if (m_load == Load::Settling) {
        m_jobWaiting = true;
        m_waitingHtml = html;
        return;
    }
    startJobLoad(html);
}

void ConverterPage::startJobLoad(const QString &html)
{
    m_load = Load::Job;
    m_jobUrl.clear();
    setHtml(html, QUrl());
}

void ConverterPage::printJob(const QPageLayout &layout)
{
    m_printing = true;
    printToPdf(
        [this](const QByteArray &pdf) {
            onPrinted(pdf);
        },
        layout, QPageRanges());
}

void ConverterPage::leave()
{
    m_load = Load::Leaving;
    load(emptyDocument());
}

void ConverterPage::release(std::unique_ptr<ConverterPage> page)
{
    if (!page || (!page->m_printing && !page->m_reporting))
        return;
    // Its owner may be on its way out: the page goes on alone, and deletes itself.
    page->setParent(nullptr);
    page->m_released = true;
    page.release();
}

template <typename Emit> void ConverterPage::report(Emit emitSignal)
{
    m_reporting = true;
    emitSignal();
    m_reporting = false;
    if (m_released)
        deleteLater();
}

void ConverterPage::onPrinted(const QByteArray &pdf)
{
    m_printing = false;
    if (!m_released) {
        report([&] {
            emit pdfPrinted(pdf);
        });
        return;
    }
    qDebug() << "ConverterPage released after its print";
    deleteLater();
}

bool ConverterPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    // Frames belong to the document that holds them and go with it.
    if (!isMainFrame)
        return true;
    // The converter's loads are typed navigations; a page never starts one of those.
    if (type == NavigationTypeTyped) {
        if (m_load == Load::Leaving && url == emptyDocument())
            return true;
        if (m_load == Load::Job && m_jobUrl.isEmpty()) {
            m_jobUrl = url;
            return true;
        }
    }
    qDebug() << "ConverterPage refused a navigation of the page:" << type
             << url.toDisplayString().left(200);
    return false;
}

void ConverterPage::onLoadingChanged(const QWebEngineLoadingInfo &info)
{
    if (m_released || info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
        return;
    if (m_load == Load::Job)
        onJobLoadEnded(info);
    else if (m_load == Load::Leaving && info.url() == emptyDocument())
        endLeaving(history()->currentItem().url() == emptyDocument());
    else if (m_load == Load::Settling)
        settle();
}

void ConverterPage::onJobLoadEnded(const QWebEngineLoadingInfo &info)
{
    // Until the engine asks for the job's navigation, the end of any other load is a former
    // one's; only the engine's refusal of the text itself comes without an address.
    if (m_jobUrl.isEmpty() && !info.url().isEmpty())
        return;
    // Once it has, the next end is the job's: a navigation that the page starts while it loads,
    // even a refused one, takes the place of the job's load in the engine's account.
    m_load = Load::None;
    report([&] {
        emit jobLoadFinished(info.status() == QWebEngineLoadingInfo::LoadSucceededStatus &&
                             info.url() == m_jobUrl);
    });
}

void ConverterPage::onUrlChanged()
{
    // The address changes once the renderer has put the empty document in place of the job's.
    if (!m_released && m_load == Load::Leaving && history()->currentItem().url() == emptyDocument())
        endLeaving(true);
}

void ConverterPage::endLeaving(bool ok)
{
    // The empty document's own load may not be over yet.
    m_load = Load::Settling;
    // The job's address holds its whole text.
    if (ok)
        history()->clear();
    report([&] {
        emit left(ok);
    });
    settle();
}

void ConverterPage::settle()
{
    if (m_released || m_load != Load::Settling || isLoading())
        return;
    m_load = Load::None;
    if (std::exchange(m_jobWaiting, false))
        startJobLoad(std::exchange(m_waitingHtml, QString()));
}
