#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QTemporaryFile;
class QUrl;

// Fetches the document of one "printPdf" request. The body goes into a job file as it arrives,
// with no more of it in memory than the reply's bounded read buffer, and the download stops the
// moment the body passes the document limit.
class DocumentDownload : public QObject
{
    Q_OBJECT
public:
    DocumentDownload(QNetworkAccessManager *manager, const QUrl &url, QObject *parent);
    // Abandons a download still running: no finished(), and its file goes.
    ~DocumentDownload() override;

    QNetworkReply *reply() const { return m_reply; }
    // Whether the body did not arrive whole, and why in words.
    bool failed() const;
    QString failure() const;
    // Once it has finished without failing: the job file, open and rewound, with the whole body;
    // null if the file could not be made or written, fileError() tells why. The caller owns it.
    QTemporaryFile *takeFile();
    QString fileError() const { return m_fileError; }

signals:
    void finished();

private:
    void onHeadersReceived();
    void readBody();
    void onFinished();
    void refuseTooLarge();
    void store(const char *data, qint64 size);
    // Makes the job file when the first part of the body comes, or at the end for an empty one.
    bool ensureFile();
    void dropFile();

    QNetworkReply *m_reply;
    QTemporaryFile *m_file = nullptr;
    QString m_fileError;
    QByteArray m_part;
    qint64 m_received = 0;
    bool m_tooLarge = false;
};
