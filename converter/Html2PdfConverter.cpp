#include "converter/Html2PdfConverter.h"

#include "converter/ConverterPage.h"
#include "protocol/JobFile.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QRectF>
#include <QSizeF>
#include <QVariant>

#include <chrono>
#include <utility>

namespace {

constexpr std::chrono::seconds defaultTimeLimit{30};
// An empty document takes the place of a page's in a few milliseconds, unless a script of the
// page (one that runs as it is left) holds the renderer.
constexpr std::chrono::seconds leaveLimit{2};
std::chrono::milliseconds timeLimit = defaultTimeLimit;

QString now()
{
    return QDateTime::currentDateTime().toString(Qt::TextDate);
}

} // namespace

Html2PdfConverter::Html2PdfConverter()
{
    makePage();
    m_timeLimit.setSingleShot(true);
    m_timeLimit.setTimerType(Qt::PreciseTimer); // a coarse one may end a job 5 % early
    connect(&m_timeLimit, &QTimer::timeout, this, &Html2PdfConverter::onTimeLimit);
    qDebug() << now() << "Html2PdfConverter inited";
}

Html2PdfConverter::~Html2PdfConverter()
{
    qDebug() << "Html2PdfConverter::~Html2PdfConverter()";
    ConverterPage::release(std::move(m_page));
}

void Html2PdfConverter::makePage()
{
    m_page = std::make_unique<ConverterPage>(this);
    connect(m_page.get(), &ConverterPage::jobLoadFinished, this, &Html2PdfConverter::loadFinished);
    connect(m_page.get(), &ConverterPage::pdfPrinted, this, &Html2PdfConverter::onPdfPrinted);
    connect(m_page.get(), &ConverterPage::left, this, &Html2PdfConverter::onLeft);
}

void Html2PdfConverter::dropPage()
{
    // Its renderer goes with it, whatever holds it; the next job gets a new page.
    ConverterPage::release(std::move(m_page));
}

void Html2PdfConverter::setTimeLimit(std::chrono::milliseconds limit)
{
    timeLimit = limit;
}

QString Html2PdfConverter::styleText()
{
    return QStringLiteral("\n    body, * {\n      font-family: Consolas !important;\n    }\n  ");
}

QString Html2PdfConverter::scriptTemplate()
{
    return QStringLiteral("var style = document.createElement('style');style.type = 'text/css';"
                          "style.innerHTML = `%1`;document.head.appendChild(style);console.clear();"
                          "document.body.style.margin = '0';");
}

int Html2PdfConverter::run(QString html, QString outputPath, int orientation, double width,
                           double height)
{
    m_html = html;
    m_outputPath = outputPath;
    m_orientation = orientation;
    m_width = width;
    m_height = height;
    m_phase = Phase::Loading;
    m_timeLimit.start(timeLimit);
    if (!m_page)
        makePage();
    m_page->loadJob(m_html);
    qDebug() << now() << "Html2PdfConverter run";
    return 0;
}

void Html2PdfConverter::loadFinished(bool ok)
{
    qDebug() << now() << "Html2PdfConverter loadFinished";
    if (m_phase != Phase::Loading)
        return;
    if (!ok) {
        qDebug() << tr("failed to load HTML") << "\n";
        finish(false);
        return;
    }

    m_phase = Phase::Restyling;
    const QString script = scriptTemplate().arg(styleText());
    m_page->runJavaScript(script, [this](const QVariant &result) {
        onScriptResult(result);
    });
}

void Html2PdfConverter::onScriptResult(const QVariant &result)
{
    // A page being released hands its pending script results back empty.
    if (!m_page || m_phase != Phase::Restyling)
        return;
    m_phase = Phase::Writing;
    qDebug() << now() << "Html2PdfConverter runJavaScript";
    qDebug() << "JavaScript run done: " << result.toString();

    const QPageSize pageSize(QSizeF(m_width / 1000.0, m_height / 1000.0), QPageSize::Millimeter,
                             QString(), QPageSize::FuzzyMatch);
    QPageLayout layout(pageSize,
                       m_orientation == 1 ? QPageLayout::Landscape : QPageLayout::Portrait,
                       QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter, QMarginsF(0, 0, 0, 0));
    layout.setMargins(QMarginsF(0, 0, 0, 0));
    layout.setMinimumMargins(QMarginsF(0, 0, 0, 0));
    layout.setTopMargin(m_marginTop);
    layout.setLeftMargin(m_marginLeft);

    // Qt WebEngine never reports back on a page smaller than about a point (a request without a
    // page size among them): fail the job rather than wait for it forever.
    constexpr double pointMm = 25.4 / 72;
    const QSizeF size = layout.fullRect(QPageLayout::Millimeter).size();
    if (size.width() < pointMm || size.height() < pointMm) {
        qDebug() << "Html2PdfConverter page too small:" << layout;
        finish(false);
        return;
    }

    // The PDF comes back in memory, and only a job still running writes it into its file: the
    // engine's own write would go on after the job ended, even into a file already removed.
    m_page->printJob(layout);
}

void Html2PdfConverter::onPdfPrinted(const QByteArray &pdf)
{
    if (m_phase != Phase::Writing)
        return;
    pdfPrintingFinished(m_outputPath, writeOutput(pdf));
}

void Html2PdfConverter::pdfPrintingFinished(const QString &filePath, bool success)
{
    Q_UNUSED(filePath);
    finish(success);
}

bool Html2PdfConverter::writeOutput(const QByteArray &pdf) const
{
    if (pdf.isEmpty())
        return false;
    QFile output(m_outputPath);
    if (JobFile::write(&output, pdf))
        return true;
    qDebug() << "Html2PdfConverter could not write the PDF:" << output.errorString();
    return false;
}

void Html2PdfConverter::onTimeLimit()
{
    if (m_phase == Phase::Leaving) {
        // The job's outcome stands; only its document would not go.
        qDebug() << now() << "Html2PdfConverter page dropped: it did not let go of its document";
    } else {
        qDebug() << now() << "Html2PdfConverter time limit reached";
        m_ok = false;
    }
    // The page may be stuck in a script; a pending script result comes back as it goes.
    m_phase = Phase::Idle;
    dropPage();
    answer();
}

void Html2PdfConverter::finish(bool ok)
{
    // The job's document goes before its answer, so that nothing it left pending runs once the
    // job is answered, nor holds up the next job.
    m_ok = ok;
    m_phase = Phase::Leaving;
    m_timeLimit.start(leaveLimit);
    m_page->leave();
}

void Html2PdfConverter::onLeft(bool ok)
{
    if (m_phase != Phase::Leaving)
        return;
    // The job's document is still there: it goes with its page.
    if (!ok)
        dropPage();
    answer();
}

void Html2PdfConverter::answer()
{
    m_timeLimit.stop();
    m_phase = Phase::Idle;
    emit createPdfFinished(m_ok);
}
