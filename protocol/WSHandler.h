#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <memory>

class DocumentDownload;
class QNetworkAccessManager;
class QWebSocket;
class PrintService;

// Serves the text frames of one admitted client.
class WSHandler : public QObject
{
    Q_OBJECT
public:
    explicit WSHandler(QWebSocket *socket);
    ~WSHandler() override;

    int handleMessage(QString message);

    int sendFail(QString cmd, QString text);
    int sendSuccess(QString cmd, QString text);
    int sendMessage(QString text);

    // Every reply object goes out in this text form: indented JSON, keys sorted.
    static QString replyText(const QJsonObject &reply);

signals:
    // Connected directly: when the emission returns, the name is stored, or *failure says why
    // it could not be.
    void savePrinterName(QString printerName, QString *failure);

private:
    int getPrinters();
    int setPrinter(const QJsonObject &request);
    int printPdf(QJsonObject request);
    void onDownloadFinished(QJsonObject request, DocumentDownload *download);
    int printBase64(QJsonObject request);
    int html2Pdf(QJsonObject request);
    int printHtml(QJsonObject request);
    int queueHtmlJob(const QString &cmd, const QJsonObject &request);

    QWebSocket *m_socket;
    std::unique_ptr<QNetworkAccessManager> m_networkManager;
    std::unique_ptr<PrintService> m_printService;
};
