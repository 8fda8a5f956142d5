#include "converter/ConverterPage.h"

#include <QDebug>
#include <QPageLayout>
#include <QPageRanges>
#include <QWebEngineLoadingInfo>

ConverterPage::ConverterPage(QObject *parent) : QWebEnginePage(parent)
{
    connect(this, &QWebEnginePage::loadingChanged, this, &ConverterPage::onLoadingChanged);
}

void ConverterPage::loadJob(const QString &html)
{
    m_jobLoading = true;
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

void ConverterPage::release(std::unique_ptr<ConverterPage> page)
{
    if (!page->m_printing)
        return;
    // Its owner may be on its way out: the page goes on alone, and onPrinted deletes it.
    page->setParent(nullptr);
    page->m_released = true;
    page.release();
}

void ConverterPage::onPrinted(const QByteArray &pdf)
{
    m_printing = false;
    if (!m_released) {
        emit pdfPrinted(pdf);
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
    // Loading HTML text is a typed navigation; a page never starts one of those.
    if (m_jobLoading && m_jobUrl.isEmpty() && type == NavigationTypeTyped) {
        m_jobUrl = url;
        return true;
    }
    qDebug() << "ConverterPage refused a navigation of the page:" << type
             << url.toDisplayString().left(200);
    return false;
}

void ConverterPage::onLoadingChanged(const QWebEngineLoadingInfo &info)
{
    if (!m_jobLoading || info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
        return;
    // Until the engine asks for the job's navigation, the end of any other load is a former
    // page's; only the engine's refusal of the text itself comes without an address.
    if (m_jobUrl.isEmpty() && !info.url().isEmpty())
        return;
    // Once it has, the next end is the job's: a navigation that the page starts while it loads,
    // even a refused one, takes the place of the job's load in the engine's account.
    m_jobLoading = false;
    emit jobLoadFinished(info.status() == QWebEngineLoadingInfo::LoadSucceededStatus &&
                         info.url() == m_jobUrl);
}
