#pragma once

#include <QList>
#include <QMainWindow>
#include <QString>
#include <QSystemTrayIcon>
#include <QThreadPool>

#include <atomic>
#include <memory>

class QCloseEvent;
class QMenu;
class QSettings;
class QWebSocket;
class QWebSocketServer;
class Html2PdfConverter;
class PrintService;
class WSHandler;
struct TaskStruct;

namespace Ui {
class MainWindow;
}

// Holds the running service together: settings, tray, WebSocket server, clients, the HTML job
// consumer and the hidden status window.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    void exitApplication();

signals:
    void setConverterProps(QString inputPath, QString outputPath, int orientation, double width,
                           double height);
    void updateMainValue(QString queueSize, QString currentValue, QString messageJson);
    void resetConverterConnect();

public slots:
    // Stores the name at once; when it cannot, says why in *failure.
    void savePrinter(QString printerName, QString *failure);

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void onActivated(QSystemTrayIcon::ActivationReason reason);

private:
    void loadPrinter();
    void initTrayIcon();
    void initWebSocketServer();
    void onNewConnection();
    void onTextMessageReceived(WSHandler *handler, const QString &message);
    void onClientDisconnected(QWebSocket *socket, WSHandler *handler);
    void onBinaryMessageReceived(QWebSocket *socket, const QByteArray &message);
    void initConverter();
    void handleQueue();
    void consumeQueue();
    void onCreatePdfFinished(bool ok);
    void failJob(TaskStruct &task);
    void replyWithPdf(TaskStruct &task);
    void printJob(TaskStruct &task);
    void finishJob(const char *logLine);
    void onUpdateMainValue(QString queueSize, QString currentValue, QString messageJson);
    void endPendingJobs();

    Ui::MainWindow *ui = nullptr;
    std::unique_ptr<QSystemTrayIcon> m_trayIcon;
    std::unique_ptr<QWebSocketServer> m_server;
    QList<QWebSocket *> m_clients;
    std::unique_ptr<QMenu> m_trayMenu;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<PrintService> m_printService;
    std::unique_ptr<Html2PdfConverter> m_converter;
    QThreadPool m_threadPool;
    std::atomic_bool m_exit{false};
    // Set by the consumer when it hands a job over, cleared by the completion handler; a
    // completion without a job in flight is ignored instead of blocking on taskMutex.
    std::atomic_bool m_jobInFlight{false};
};
