#pragma once

#include <QLatin1String>

// The words of the client protocol: reply codes and command names.
namespace Protocol {

constexpr int codeSuccess = 1000;
constexpr int codeFailure = 2000;

namespace Command {
inline constexpr QLatin1String getPrinters{"getPrinters"};
inline constexpr QLatin1String setPrinter{"setPrinter"};
inline constexpr QLatin1String printPdf{"printPdf"};
inline constexpr QLatin1String printBase64{"printBase64"};
inline constexpr QLatin1String html2Pdf{"html2Pdf"};
inline constexpr QLatin1String printHtml{"printHtml"};
} // namespace Command

} // namespace Protocol
