#include "app/MainWindow.h"
#include "ui_MainWindow.h"

#include "app/OriginPolicy.h"
#include "app/TaskRunnable.h"
#include "converter/Html2PdfConverter.h"
#include "platform/PlatformMessageBox.h"
#include "printing/PrintService.h"
#include "protocol/ConversionOptions.h"
#include "protocol/PrintOptions.h"
#include "protocol/Protocol.h"
#include "protocol/TaskQueue.h"
#include "protocol/TaskStruct.h"
#include "protocol/WSHandler.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QTemporaryFile>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <chrono>
#include <limits>
#include <utility>

namespace {

constexpr int defaultPort = 54322;
constexpr int quitDelayMs = 200;
// A service that never listened did not run: a service manager or script must see a failure.
constexpr int portInUseExitCode = 1;
constexpr std::chrono::milliseconds idleWait{500};

QString now()
{
    return QDateTime::currentDateTime().toString(Qt::TextDate);
}

// A number that does not fit an int reads as 0, like any other text that is no int, instead of
// being wrapped into some port.
int portSetting(const QVariant &value)
{
    bool ok = false;
    const qlonglong port = value.toLongLong(&ok);
    if (!ok || port < std::numeric_limits<int>::min() || port > std::numeric_limits<int>::max())
        return 0;
    return int(port);
}

void releaseFile(QTemporaryFile *file)
{
    if (!file)
        return;
    file->close();
    file->deleteLater();
}

} // namespace

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    setWindowTitle(tr("cloud printer"));
    m_exit = false;
    m_printService = std::make_unique<PrintService>();
    loadPrinter();
    initWebSocketServer();
    initTrayIcon();
    initConverter();
    handleQueue();
    connect(this, &MainWindow::resetConverterConnect, this, [this] {
        initConverter();
    });
    connect(this, &MainWindow::updateMainValue, this, &MainWindow::onUpdateMainValue);
}

MainWindow::~MainWindow()
{
    qDebug() << "MainWindow destorying";
    m_trayIcon->setVisible(false);
    m_server->close();
    m_trayMenu->close();
    delete ui;
    ui = nullptr;

    // Deleting a connected socket can report its disconnection, which edits m_clients: cut the
    // connections first and walk a list of our own.
    const QList<QWebSocket *> clients = std::exchange(m_clients, {});
    for (QWebSocket *socket : clients) {
        disconnect(socket, nullptr, this, nullptr);
        delete socket;
    }

    endPendingJobs();
    m_threadPool.waitForDone();

    m_converter.reset();
    // The in-flight job's file goes once its converter is gone, which alone writes into it.
    if (currentTask)
        delete std::exchange(currentTask->targetPdf, nullptr);
    m_printService.reset();
    m_settings.reset();
    m_trayMenu.reset();
    m_server.reset();
    m_trayIcon.reset();

    // Files and sockets released by deferred deletion are gone before the process ends.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void MainWindow::exitApplication()
{
    m_exit = true;
    QCoreApplication::exit(0);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    event->ignore();
    hide();
}

void MainWindow::onActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason != QSystemTrayIcon::DoubleClick)
        return;
    setVisible(isHidden());
}

void MainWindow::loadPrinter()
{
    const QString path =
        QCoreApplication::applicationDirPath() + QStringLiteral("/PrinterSettings.ini");
    m_settings = std::make_unique<QSettings>(path, QSettings::IniFormat, this);
    qDebug() << "loadPrinter#default printer -> " << m_settings->value(QStringLiteral("printer"));
}

void MainWindow::savePrinter(QString printerName, QString *failure)
{
    // Written out through a settings object of its own: the status of one stays at the first
    // error it met, and this write alone must tell. The window's settings see the name too.
    QSettings settings(m_settings->fileName(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("printer"), printerName);
    qDebug() << "savePrinter:" << printerName;
    settings.sync();
    // A malformed file is written anew all the same: only a write that failed counts.
    if (settings.status() != QSettings::AccessError)
        return;
    qDebug() << "savePrinter: cannot store" << printerName << "in" << settings.fileName();
    *failure = tr("the settings file cannot be written");
}

void MainWindow::initTrayIcon()
{
    m_trayIcon = std::make_unique<QSystemTrayIcon>(this);
    m_trayIcon->setIcon(QIcon(QStringLiteral(":/qrc/resources/tsp.ico")));
    m_trayIcon->setToolTip(tr("cloud printer"));
    m_trayMenu = std::make_unique<QMenu>(this);
    auto *versionAction = new QAction(QStringLiteral("1.0.4"), m_trayMenu.get());
    m_trayMenu->addAction(versionAction);
    auto *exitAction = new QAction(tr("Exit"), m_trayMenu.get());
    m_trayMenu->addAction(exitAction);
    m_trayIcon->setContextMenu(m_trayMenu.get());
    connect(exitAction, &QAction::triggered, this, [this] {
        exitApplication();
    });
    // A double click on the tray icon is the one way to look at the status window.
    connect(m_trayIcon.get(), &QSystemTrayIcon::activated, this, &MainWindow::onActivated);
    m_trayIcon->setVisible(true);
    m_trayIcon->showMessage(tr("cloud printer"), tr("cloud printer started."),
                            QSystemTrayIcon::Information, 1000);
}

void MainWindow::initWebSocketServer()
{
    int port = portSetting(m_settings->value(QStringLiteral("port")));
    if (port == 0) {
        port = defaultPort;
    } else if (port < 1 || port > 65535) {
        // A cut-down number would listen on a port nobody can find.
        qDebug() << "port" << port << "out of range, ignored; using" << defaultPort;
        port = defaultPort;
    }

    m_server = std::make_unique<QWebSocketServer>(QStringLiteral("WebSocketServer"),
                                                  QWebSocketServer::NonSecureMode, this);
    if (m_server->listen(QHostAddress::Any, quint16(port))) {
        qDebug() << "Echo Server listening on port" << port;
        connect(m_server.get(), &QWebSocketServer::newConnection, this,
                &MainWindow::onNewConnection);
        return;
    }

    qDebug() << "listen port:" << port << " fail";
    const auto quitLater = [] {
        QTimer::singleShot(quitDelayMs, QCoreApplication::instance(), [] {
            QCoreApplication::exit(portInUseExitCode);
        });
    };
    if (!PlatformMessageBox::canShow()) {
        // Nobody can press the button: the layer logs the box, and it counts as acknowledged.
        PlatformMessageBox::information(QString(), tr("port is already used!"));
        quitLater();
        return;
    }
    QMessageBox box(this);
    box.setText(tr("port is already used!"));
    connect(&box, &QMessageBox::buttonClicked, this, quitLater);
    box.exec();
}

void MainWindow::onNewConnection()
{
    qDebug() << now() << ": onNewConnection#called.";
    QWebSocket *socket = m_server->nextPendingConnection();
    if (!socket)
        return;

    if (!OriginPolicy::isAllowed(socket->origin())) {
        socket->sendTextMessage(tr("platform not support!"));
        socket->flush();
        socket->abort();
        socket->deleteLater();
        return;
    }

    // A message is held whole until it is complete: refuse anything larger than a request can
    // sensibly be before it is read in.
    socket->setMaxAllowedIncomingMessageSize(quint64(Protocol::maxMessageSize));
    socket->setMaxAllowedIncomingFrameSize(quint64(Protocol::maxMessageSize));
    m_clients.append(socket);
    auto *handler = new WSHandler(socket);
    connect(handler, &WSHandler::savePrinterName, this, &MainWindow::savePrinter);
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, handler](const QString &message) {
                onTextMessageReceived(handler, message);
            });
    connect(socket, &QWebSocket::disconnected, this, [this, socket, handler] {
        onClientDisconnected(socket, handler);
    });
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this, socket](const QByteArray &message) {
                onBinaryMessageReceived(socket, message);
            });
}

void MainWindow::onTextMessageReceived(WSHandler *handler, const QString &message)
{
    handler->handleMessage(message);
}

void MainWindow::onClientDisconnected(QWebSocket *socket, WSHandler *handler)
{
    qDebug() << "m_clients: " << m_clients.size();
    qDebug() << "Message disconnected:" << socket;
    handler->deleteLater();
    m_clients.removeAll(socket);
    socket->deleteLater();
    qDebug() << "m_clients: " << m_clients.size();
}

void MainWindow::onBinaryMessageReceived(QWebSocket *socket, const QByteArray &message)
{
    qDebug() << "binaryMessageReceived :" << message;
    const QJsonObject reply{{QStringLiteral("code"), Protocol::codeFailure},
                            {QStringLiteral("message"), tr("binary message not support.")}};
    socket->sendTextMessage(WSHandler::replyText(reply));
}

void MainWindow::onUpdateMainValue(QString queueSize, QString currentValue, QString messageJson)
{
    ui->queueSize->setText(queueSize);
    ui->currentLabelValue->setText(currentValue);
    ui->textEdit->setText(messageJson);
}

void MainWindow::initConverter()
{
    std::unique_ptr<Html2PdfConverter> previous =
        std::exchange(m_converter, std::make_unique<Html2PdfConverter>());
    connect(this, &MainWindow::setConverterProps, m_converter.get(), &Html2PdfConverter::run);
    connect(m_converter.get(), &Html2PdfConverter::createPdfFinished, this,
            &MainWindow::onCreatePdfFinished);
    if (previous) {
        // The old converter may be reporting from inside its own signal: cut it off now and
        // release it once that has returned.
        previous->disconnect(this);
        disconnect(this, nullptr, previous.get(), nullptr);
        previous.release()->deleteLater();
    }
}

void MainWindow::handleQueue()
{
    m_threadPool.start(new TaskRunnable([this] {
                           consumeQueue();
                       }),
                       0);
}

void MainWindow::consumeQueue()
{
    for (;;) {
        QMutexLocker taskLock(&taskMutex);
        const std::optional<TakenTask> taken = takeTask(idleWait, m_exit);
        if (!taken)
            return;
        TaskStruct *task = taken->task;
        currentTask.reset(task);
        const ConversionOptions page = ConversionOptions::fromRequest(task->params);

        m_jobInFlight = true;
        emit setConverterProps(task->html, task->targetPdf->fileName(), page.orientation,
                               page.width, page.height);
        emit updateMainValue(
            QString::number(taken->left), task->cmd,
            QString::fromUtf8(QJsonDocument(task->params).toJson(QJsonDocument::Compact)));
        while (m_jobInFlight)
            taskCondition.wait(&taskMutex);
    }
}

void MainWindow::onCreatePdfFinished(bool ok)
{
    // The consumer holds taskMutex while it waits for work: a completion that belongs to no job
    // must not wait for it, and must not finish a job twice.
    if (!m_jobInFlight)
        return;
    QMutexLocker lock(&taskMutex);
    if (!m_jobInFlight || !currentTask)
        return;

    TaskStruct &task = *currentTask;
    if (!ok)
        failJob(task);
    else if (task.cmd == Protocol::Command::html2Pdf)
        replyWithPdf(task);
    else
        printJob(task);
}

void MainWindow::failJob(TaskStruct &task)
{
    releaseFile(std::exchange(task.targetPdf, nullptr));
    finishJob("handleQueue# not ok wakeOne");
    if (task.handler)
        task.handler->sendFail(task.cmd, tr("convert failed"));
    // The page that failed may not load again: the next job gets a fresh converter. It is made
    // while taskMutex is still held, so the consumer cannot hand the next job to the old one.
    emit resetConverterConnect();
}

void MainWindow::replyWithPdf(TaskStruct &task)
{
    qDebug() << "currentTask#html2Pdf";
    QTemporaryFile *file = std::exchange(task.targetPdf, nullptr);
    if (!file->isOpen()) {
        file->deleteLater();
        finishJob(nullptr);
        if (task.handler)
            task.handler->sendFail(task.cmd, tr("convert fail"));
        return;
    }
    file->seek(0);
    const QByteArray pdf = file->readAll();
    const QJsonObject reply{{QStringLiteral("cmd"), task.cmd},
                            {QStringLiteral("code"), Protocol::codeSuccess},
                            {QStringLiteral("message"), tr("convert success")},
                            {QStringLiteral("data"), QString::fromLatin1(pdf.toBase64())}};
    if (task.handler)
        task.handler->sendMessage(WSHandler::replyText(reply));
    releaseFile(file);
    finishJob("handleQueue# ok wakeOne");
}

void MainWindow::printJob(TaskStruct &task)
{
    qDebug() << "currentTask#printHtml";
    const PrintOptions options = PrintOptions::fromRequest(task.params);
    // The user asked for the print: it goes ahead even if the client has gone.
    const int result =
        m_printService->print(std::exchange(task.targetPdf, nullptr), options.printer,
                              options.copies, options.printLayout, options.top, options.bottom,
                              options.left, options.right, options.mWidth, options.mHeight);
    if (task.handler) {
        if (result == 0)
            task.handler->sendSuccess(task.cmd, tr("print success"));
        else
            task.handler->sendFail(task.cmd, tr("print fail"));
    }
    finishJob("handleQueue# ok wakeOne");
}

void MainWindow::finishJob(const char *logLine)
{
    // Called with taskMutex held, once per job: the consumer goes on once the lock is released.
    m_jobInFlight = false;
    taskCondition.wakeOne();
    if (logLine)
        qDebug() << logLine;
}

void MainWindow::endPendingJobs()
{
    // Ends the consumer on every road out of the event loop, the port-in-use one included.
    m_exit = true;
    const QQueue<TaskStruct *> waiting = takeAllTasks();
    for (TaskStruct *task : waiting) {
        delete task->targetPdf;
        delete task;
    }
    // A conversion in flight will never complete now that the event loop has ended.
    QMutexLocker lock(&taskMutex);
    m_jobInFlight = false;
    taskCondition.wakeAll();
}
