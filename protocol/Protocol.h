#pragma once

#include <QLatin1String>
#include <QString>
#include <QtGlobal>

// The words of the client protocol: reply codes, command names and size limits.
namespace Protocol {

constexpr int codeSuccess = 1000;
constexpr int codeFailure = 2000;

// The largest document a print job takes: an inline one is held whole in memory, a download is
// stopped at the first byte beyond it.
constexpr qint64 maxDocumentSize = qint64(256) * 1024 * 1024;
// The largest incoming message: a document of the largest size as Base64 inside the JSON of its
// request, with room for the rest of the request.
constexpr qint64 maxMessageSize = (maxDocumentSize + 2) / 3 * 4 + 1024 * 1024;

// Why a document over the limit is refused.
inline QString tooLargeText()
{
    return QStringLiteral("the document exceeds the limit of %1 bytes").arg(maxDocumentSize);
}

namespace Command {
inline constexpr QLatin1String getPrinters{"getPrinters"};
inline constexpr QLatin1String setPrinter{"setPrinter"};
inline constexpr QLatin1String printPdf{"printPdf"};
inline constexpr QLatin1String printBase64{"printBase64"};
inline constexpr QLatin1String html2Pdf{"html2Pdf"};
inline constexpr QLatin1String printHtml{"printHtml"};
} // namespace Command

} // namespace Protocol
