#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryFile>

// The PDF of an "html2Pdf" reply, in a file of its own for the poppler tools.
class ReplyPdf
{
public:
    explicit ReplyPdf(const QJsonObject &reply);

    // Valid Base64 of a PDF with at least one page.
    bool isPdf() const;
    QString path() const { return m_file.fileName(); }
    QString text() const;
    QByteArray head() const { return m_bytes.left(64); }

    // The reply itself, cut short, for a failure message.
    static QByteArray describe(const QJsonObject &reply);

private:
    QByteArray m_bytes;
    QTemporaryFile m_file;
};
