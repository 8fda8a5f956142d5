#include "protocol/DocumentDownload.h"

#include "protocol/JobFile.h"
#include "protocol/Protocol.h"
#include "protocol/ResponseHeadGuard.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryFile>
#include <QUrl>

namespace {

// A download that receives nothing for this long is given up. It also bounds a response's status
// line and headers, in time and not in size: Qt counts no progress while it reads them, so a head
// not finished within 30 s is given up, however much of it came.
constexpr int kTransferTimeoutMs = 30000;

// The most of a body held in memory at a time; the network stops reading while it is full.
constexpr qint64 kReadBufferBytes = 1024 * 1024;

} // namespace

DocumentDownload::DocumentDownload(QNetworkAccessManager *manager, const QUrl &url, QObject *parent)
    : QObject(parent), m_part(kReadBufferBytes, Qt::Uninitialized)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(kTransferTimeoutMs);
    m_reply = manager->get(request);
    m_reply->setReadBufferSize(kReadBufferBytes);

    // What a given-up head still holds goes too.
    new ResponseHeadGuard(m_reply);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &DocumentDownload::onHeadersReceived);
    connect(m_reply, &QNetworkReply::readyRead, this, &DocumentDownload::readBody);
    connect(m_reply, &QNetworkReply::finished, this, &DocumentDownload::onFinished);
}

DocumentDownload::~DocumentDownload()
{
    m_reply->disconnect(this);
    // A response head still coming in is cut off too (ResponseHeadGuard).
    m_reply->abort();
    m_reply->deleteLater();
    if (m_file)
        dropFile();
}

bool DocumentDownload::failed() const
{
    return m_tooLarge || m_reply->error() != QNetworkReply::NoError;
}

QString DocumentDownload::failure() const
{
    return m_tooLarge ? Protocol::tooLargeText() : m_reply->errorString();
}

QTemporaryFile *DocumentDownload::takeFile()
{
    QTemporaryFile *file = m_file;
    m_file = nullptr;
    return file;
}

void DocumentDownload::onHeadersReceived()
{
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > Protocol::maxDocumentSize)
        refuseTooLarge();
}

void DocumentDownload::readBody()
{
    while (!m_tooLarge && m_reply->bytesAvailable() > 0) {
        const qint64 count = m_reply->read(m_part.data(), m_part.size());
        if (count <= 0)
            return;
        m_received += count;
        if (m_received > Protocol::maxDocumentSize) {
            refuseTooLarge();
            return;
        }
        store(m_part.constData(), count);
    }
}

void DocumentDownload::onFinished()
{
    readBody();
    if (failed()) {
        // A download that failed or was refused leaves no file behind.
        if (m_file)
            dropFile();
    } else if (ensureFile() && !JobFile::finish(m_file)) {
        m_fileError = m_file->errorString();
        dropFile();
    }
    emit finished();
}

void DocumentDownload::refuseTooLarge()
{
    m_tooLarge = true;
    m_reply->abort();
}

void DocumentDownload::store(const char *data, qint64 size)
{
    if (!ensureFile())
        return;
    if (!JobFile::append(m_file, data, size)) {
        // Remembered for the end: a network error or a missing printer is told first.
        m_fileError = m_file->errorString();
        dropFile();
    }
}

bool DocumentDownload::ensureFile()
{
    if (m_file)
        return true;
    if (!m_fileError.isEmpty())
        return false;
    m_file = JobFile::create();
    if (JobFile::open(m_file))
        return true;
    m_fileError = m_file->errorString();
    dropFile();
    return false;
}

void DocumentDownload::dropFile()
{
    m_file->close();
    m_file->deleteLater();
    m_file = nullptr;
}
