/*
 * Decodes the Base64 "data" field of a reply and writes the bytes to a temporary file, so that
 * PdfCheck can inspect the PDF by its path.
 */
#include "ReplyPdf.h"

#include "PdfCheck.h"

#include <QJsonDocument>

ReplyPdf::ReplyPdf(const QJsonObject &reply)
{
    const auto decoded =
        QByteArray::fromBase64Encoding(reply.value(QStringLiteral("data")).toString().toLatin1(),
                                       QByteArray::AbortOnBase64DecodingErrors);
    // Invalid Base64 leaves m_bytes empty, so isPdf() fails on the missing header.
    if (decoded)
        m_bytes = *decoded;
    if (m_file.open()) {
        // Flushed so that readers of path() see every byte while the file stays open.
        m_file.write(m_bytes);
        m_file.flush();
    }
}

bool ReplyPdf::isPdf() const
{
    return m_bytes.startsWith("%PDF-") && PdfCheck::pageCount(path()) > 0;
}

QString ReplyPdf::text() const
{
    return PdfCheck::text(path());
}

QByteArray ReplyPdf::describe(const QJsonObject &reply)
{
    return QJsonDocument(reply).toJson(QJsonDocument::Compact).left(300);
}
