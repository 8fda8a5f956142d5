#include "protocol/WSHandler.h"

#include "printing/PrintService.h"
#include "protocol/TaskQueue.h"
#include "protocol/TaskStruct.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryFile>
#include <QWebSocket>

namespace {

QString replyText(const QJsonObject &reply)
{
    return QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Indented));
}

} // namespace

WSHandler::WSHandler(QWebSocket *socket)
    : QObject(socket), m_socket(socket),
      m_networkManager(std::make_unique<QNetworkAccessManager>(this)),
      m_printService(std::make_unique<PrintService>(this))
{
}

WSHandler::~WSHandler()
{
    qDebug() << "wsHandler destroy!";
    m_printService.reset();
    m_networkManager.reset();
}

int WSHandler::handleMessage(QString message)
{
    if (message == QLatin1String("ping"))
        return int(m_socket->sendTextMessage(QStringLiteral("pong")));

    const QJsonDocument document = QJsonDocument::fromJson(message.toUtf8());
    if (!document.isObject()) {
        sendFail(QString(), tr("params invalid: ") + message);
        return -1;
    }
    const QJsonObject request = document.object();
    const QString cmd = request.value(QLatin1String("cmd")).toString();

    if (cmd == QLatin1String("getPrinters"))
        return getPrinters();
    if (cmd == QLatin1String("setPrinter")) {
        const QString name = request.value(QLatin1String("printerName")).toString();
        emit savePrinterName(name);
        return sendSuccess(cmd, tr("set printName: ") + name);
    }
    if (cmd == QLatin1String("printPdf"))
        return printPdf(request);
    if (cmd == QLatin1String("html2Pdf"))
        return html2Pdf(request);
    if (cmd == QLatin1String("printHtml"))
        return printHtml(request);
    if (cmd == QLatin1String("printBase64"))
        return printBase64(request);
    return sendFail(QString(), tr("cmd invalid: ") + message);
}

int WSHandler::sendFail(QString cmd, QString text)
{
    QJsonObject reply{{QLatin1String("code"), 2000},
                      {QLatin1String("message"), QLatin1String("fail: ") + text}};
    if (!cmd.isEmpty())
        reply.insert(QLatin1String("cmd"), cmd);
    m_socket->sendTextMessage(replyText(reply));
    return -1;
}

int WSHandler::sendSuccess(QString cmd, QString text)
{
    QJsonObject reply{{QLatin1String("code"), 1000}, {QLatin1String("message"), text}};
    if (!cmd.isEmpty())
        reply.insert(QLatin1String("cmd"), cmd);
    return int(m_socket->sendTextMessage(replyText(reply)));
}

int WSHandler::sendMessage(QString text)
{
    return int(m_socket->sendTextMessage(text));
}

int WSHandler::getPrinters()
{
    const QJsonObject reply{
        {QLatin1String("cmd"), QLatin1String("getPrinters")},
        {QLatin1String("code"), 1000},
        {QLatin1String("data"), QJsonArray::fromStringList(PrintService::printerNames())}};
    return int(m_socket->sendTextMessage(replyText(reply)));
}

int WSHandler::printPdf(QJsonObject request)
{
    Q_UNUSED(request);
    return sendFail(QStringLiteral("printPdf"), QStringLiteral("not available yet"));
}

void WSHandler::onDownloadFinished(QJsonObject request, QNetworkReply *reply)
{
    Q_UNUSED(request);
    reply->deleteLater();
}

int WSHandler::printBase64(QJsonObject request)
{
    Q_UNUSED(request);
    return sendFail(QStringLiteral("printBase64"), QStringLiteral("not available yet"));
}

int WSHandler::html2Pdf(QJsonObject request)
{
    return queueHtmlJob(QStringLiteral("html2Pdf"), request);
}

int WSHandler::printHtml(QJsonObject request)
{
    return queueHtmlJob(QStringLiteral("printHtml"), request);
}

int WSHandler::queueHtmlJob(const QString &cmd, const QJsonObject &request)
{
    const bool isPrint = cmd == QLatin1String("printHtml");
    const QString html = request.value(QLatin1String("html")).toString();

    auto *file = new QTemporaryFile;
    if (!file->open()) {
        const QString error = file->errorString();
        if (isPrint)
            qDebug() << "WSHandler::printHtml create tempfile error: "
                     << ", targetPdf: " << error;
        file->close();
        file->deleteLater();
        if (isPrint)
            return sendFail(cmd, tr("create error") + QLatin1String(" targetPdf: ") + error);
        return sendFail(cmd, tr("convert fail: ") + error);
    }

    qDebug() << (isPrint ? "WSHandler::printHtml -> " : "WSHandler::html2Pdf -> ")
             << "targetPdf: " << file->fileName();
    auto *task = new TaskStruct;
    task->cmd = cmd;
    task->html = html;
    task->targetPdf = file;
    task->handler = this;
    task->params = request;
    addTask(task);
    return 0;
}
