/*
 * Parses each text frame of one client as a JSON request and dispatches on its cmd field. Printer
 * listing and storing the chosen name are answered at once. PDF addresses are downloaded and
 * printed when the download finishes, base64 documents are written to a job file and printed, and
 * both HTML commands are queued as TaskStruct jobs for the task queue's consumer. Every reply is a
 * JSON object built through replyText, carrying code, message and, when known, cmd. The handler is
 * a child of its socket and owns its network manager and print service, and its destructor tears
 * these down in a set order.
 */
#include "protocol/WSHandler.h"

#include "printing/PrintService.h"
#include "protocol/DocumentDownload.h"
#include "protocol/JobFile.h"
#include "protocol/NetworkReaper.h"
#include "protocol/PrintOptions.h"
#include "protocol/Protocol.h"
#include "protocol/TaskQueue.h"
#include "protocol/TaskStruct.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryFile>
#include <QUrl>
#include <QWebSocket>

namespace {

// Answers a request whose printer is not installed (exact name); false when it is installed.
bool refuseMissingPrinter(WSHandler *handler, const QString &cmd, const QString &printer)
{
    // A null printer from PrintService::printerByName means no installed printer has exactly this
    // name; any non-null one lets the caller go on.
    if (!PrintService::printerByName(printer).isNull())
        return false;
    handler->sendFail(cmd, WSHandler::tr("%1 printer not found!").arg(printer));
    return true;
}

// Answers a job file that could not be made or written.
void refuseFileError(WSHandler *handler, const QString &cmd, const QString &error)
{
    qDebug() << qPrintable(QStringLiteral("WSHandler#%1 create tempfile error: ").arg(cmd))
             << error;
    handler->sendFail(cmd, WSHandler::tr("create tempfile error: ") + error);
}

// Hands the written job file to a print job and answers the client.
void printJobFile(WSHandler *handler, PrintService *service, const QString &cmd,
                  const PrintOptions &options, QTemporaryFile *file)
{
    qDebug() << "WSHandler#tempFilePath: " << file->fileName();
    // A return of 0 from PrintService::print counts as success; any other value is answered as a
    // plain print failure with no detail.
    if (service->print(file, options.printer, options.copies, options.printLayout, options.top,
                       options.bottom, options.left, options.right, options.mWidth,
                       options.mHeight) == 0)
        handler->sendSuccess(cmd, WSHandler::tr("print success"));
    else
        handler->sendFail(cmd, WSHandler::tr("print fail"));
}

} // namespace

QString WSHandler::replyText(const QJsonObject &reply)
{
    // Indented UTF-8 JSON is turned back into a QString, because QWebSocket sends text frames from
    // a QString.
    return QString::fromUtf8(QJsonDocument(reply).toJson(QJsonDocument::Indented));
}

// The socket is the QObject parent, so the handler is deleted with its socket; the network manager
// and print service take the handler as their parent.
WSHandler::WSHandler(QWebSocket *socket)
    : QObject(socket), m_socket(socket),
      m_networkManager(std::make_unique<QNetworkAccessManager>(this)),
      m_printService(std::make_unique<PrintService>(this))
{
}

WSHandler::~WSHandler()
{
    qDebug() << "wsHandler destroy!";
    // Downloads still running are abandoned: none may finish into a handler half destroyed.
    qDeleteAll(findChildren<DocumentDownload *>(Qt::FindDirectChildrenOnly));
    m_printService.reset();
    // The manager leaves the unique_ptr and its parent; otherwise QObject's child cleanup, which
    // runs after this body, would delete it here. NetworkReaper::release then takes charge of it.
    QNetworkAccessManager *manager = m_networkManager.release();
    manager->setParent(nullptr);
    NetworkReaper::release(manager);
}

int WSHandler::handleMessage(QString message)
{
    // A bare "ping" is not JSON: it gets "pong" and the number of bytes sent, with no reply
    // object.
    if (message == QLatin1String("ping"))
        return int(m_socket->sendTextMessage(QStringLiteral("pong")));

    const QJsonDocument document = QJsonDocument::fromJson(message.toUtf8());
    // Arrays, scalars and unparsable text are all refused here. The empty cmd leaves the cmd key
    // out of the reply, and the whole raw message is echoed back.
    if (!document.isObject()) {
        sendFail(QString(), tr("params invalid: ") + message);
        return -1;
    }
    const QJsonObject request = document.object();
    // A missing or non-string cmd becomes an empty string, matches no command and falls through to
    // "cmd invalid".
    const QString cmd = request.value(QLatin1String("cmd")).toString();

    if (cmd == Protocol::Command::getPrinters)
        return getPrinters();
    if (cmd == Protocol::Command::setPrinter)
        return setPrinter(request);
    if (cmd == Protocol::Command::printPdf)
        return printPdf(request);
    if (cmd == Protocol::Command::html2Pdf)
        return html2Pdf(request);
    if (cmd == Protocol::Command::printHtml)
        return printHtml(request);
    if (cmd == Protocol::Command::printBase64)
        return printBase64(request);
    // Unknown commands also return sendFail's -1.
    return sendFail(QString(), tr("cmd invalid: ") + message);
}

int WSHandler::sendFail(QString cmd, QString text)
{
    // Every failure message starts with "fail: ". The function always returns -1, whether or not
    // the frame was sent.
    QJsonObject reply{{QLatin1String("code"), Protocol::codeFailure},
                      {QLatin1String("message"), QLatin1String("fail: ") + text}};
    if (!cmd.isEmpty())
        reply.insert(QLatin1String("cmd"), cmd);
    m_socket->sendTextMessage(replyText(reply));
    return -1;
}

int WSHandler::sendSuccess(QString cmd, QString text)
{
    QJsonObject reply{{QLatin1String("code"), Protocol::codeSuccess},
                      {QLatin1String("message"), text}};
    if (!cmd.isEmpty())
        reply.insert(QLatin1String("cmd"), cmd);
    // Unlike sendFail, the result is the byte count reported by sendTextMessage.
    return int(m_socket->sendTextMessage(replyText(reply)));
}

int WSHandler::sendMessage(QString text)
{
    return int(m_socket->sendTextMessage(text));
}

int WSHandler::getPrinters()
{
    // Printer names go out as a JSON array of strings under data; an empty list is still a
    // success.
    const QJsonObject reply{
        {QLatin1String("cmd"), Protocol::Command::getPrinters},
        {QLatin1String("code"), Protocol::codeSuccess},
        {QLatin1String("data"), QJsonArray::fromStringList(PrintService::printerNames())}};
    return int(m_socket->sendTextMessage(replyText(reply)));
}

int WSHandler::setPrinter(const QJsonObject &request)
{
    // A missing printerName becomes an empty string and is passed on as it is.
    const QString name = request.value(QLatin1String("printerName")).toString();
    QString failure;
    // The receiver fills failure through the pointer before the emission returns, so an empty
    // string here means the name was stored.
    emit savePrinterName(name, &failure);
    if (!failure.isEmpty())
        return sendFail(Protocol::Command::setPrinter, tr("cannot store printName: ") + failure);
    return sendSuccess(Protocol::Command::setPrinter, tr("set printName: ") + name);
}

int WSHandler::printPdf(QJsonObject request)
{
    const QString url = request.value(QLatin1String("url")).toString();
    // TolerantMode accepts sloppy input such as unescaped spaces instead of rejecting the whole
    // address.
    const QUrl address(url, QUrl::TolerantMode);
    // The log keeps no user name or password.
    qDebug() << "WSHandler#printPdf ===> url: " << address.toString(QUrl::RemoveUserInfo);

    // Only web addresses: a page must not have local files or resources printed.
    const QString scheme = address.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        sendFail(Protocol::Command::printPdf,
                 QStringLiteral("download file error: only http and https addresses are "
                                "supported"));
        // Refusals from printPdf still return 0, since sendFail's -1 is dropped here.
        return 0;
    }

    // The download is a child of this handler, which is how the destructor finds and deletes it if
    // it is still running.
    auto *download = new DocumentDownload(m_networkManager.get(), address, this);
    // The request is captured by value: the print options are read from it only when the download
    // ends.
    connect(download, &DocumentDownload::finished, this, [this, request, download] {
        onDownloadFinished(request, download);
    });
    // 0 only means the download started; success or failure is sent later from onDownloadFinished.
    return 0;
}

void WSHandler::onDownloadFinished(QJsonObject request, DocumentDownload *download)
{
    // The download goes on every road, with its reply and any file it still holds.
    download->deleteLater();
    // The client is gone and its handler about to be: nothing more for it.
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;

    // The failure text from the download goes to the client; the reply's error code is only
    // logged.
    if (download->failed()) {
        qDebug() << "WSHandler:QNetworkReply error code:" << download->reply()->error();
        sendFail(Protocol::Command::printPdf,
                 QStringLiteral("download file error: ") + download->failure());
        return;
    }
    // Print options and the printer check are read only after the download, so a missing printer
    // costs a full download before it is refused.
    const PrintOptions options = PrintOptions::fromRequest(request);
    if (refuseMissingPrinter(this, Protocol::Command::printPdf, options.printer))
        return;
    // takeFile may return null, for instance when the downloaded file could not be made or
    // written; fileError then carries the reason.
    QTemporaryFile *file = download->takeFile();
    if (!file) {
        refuseFileError(this, Protocol::Command::printPdf, download->fileError());
        return;
    }
    printJobFile(this, m_printService.get(), Protocol::Command::printPdf, options, file);
}

int WSHandler::printBase64(QJsonObject request)
{
    const QString text = request.value(QLatin1String("data")).toString();
    // QByteArray::fromBase64 in its default mode skips characters outside the base64 alphabet
    // instead of failing, so malformed input yields a shorter document rather than an error.
    const QByteArray document = QByteArray::fromBase64(text.toUtf8());
    // The limit applies to the decoded bytes, not to the base64 text, which is about a third
    // longer.
    if (document.size() > Protocol::maxDocumentSize)
        return sendFail(Protocol::Command::printBase64, Protocol::tooLargeText());

    const PrintOptions options = PrintOptions::fromRequest(request);
    // The printer is checked before any job file exists, so a refused request leaves nothing to
    // clean up.
    if (refuseMissingPrinter(this, Protocol::Command::printBase64, options.printer))
        return -1;
    QTemporaryFile *file = JobFile::create();
    // On a write failure the file is closed and released here, because nothing else takes it.
    if (!JobFile::write(file, document)) {
        refuseFileError(this, Protocol::Command::printBase64, file->errorString());
        file->close();
        file->deleteLater();
        // The file error returns 0 while a missing printer returns -1.
        return 0;
    }
    printJobFile(this, m_printService.get(), Protocol::Command::printBase64, options, file);
    return 0;
}

int WSHandler::html2Pdf(QJsonObject request)
{
    // html2Pdf needs no installed printer; only printHtml checks one before queueing.
    return queueHtmlJob(Protocol::Command::html2Pdf, request);
}

int WSHandler::printHtml(QJsonObject request)
{
    // Checked before anything is converted, as the PDF commands do before they print.
    if (refuseMissingPrinter(this, Protocol::Command::printHtml,
                             PrintOptions::fromRequest(request).printer))
        return -1;
    return queueHtmlJob(Protocol::Command::printHtml, request);
}

// Both HTML commands share this path; isPrint only picks the log line and the failure wording.
int WSHandler::queueHtmlJob(const QString &cmd, const QJsonObject &request)
{
    const bool isPrint = cmd == Protocol::Command::printHtml;
    // A missing html value queues an empty string, which is not refused here.
    const QString html = request.value(QLatin1String("html")).toString();

    QTemporaryFile *file = JobFile::create();
    // The target file must be open before the job is queued, because TaskStruct expects targetPdf
    // to be open.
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
    // The job is allocated raw and handed over by addTask; the handler is kept only as a QPointer,
    // which turns null if the client goes first.
    auto *task = new TaskStruct;
    task->cmd = cmd;
    task->html = html;
    task->targetPdf = file;
    task->handler = this;
    task->params = request;
    addTask(task);
    // 0 only means the job was queued; this function sends no success reply.
    return 0;
}
