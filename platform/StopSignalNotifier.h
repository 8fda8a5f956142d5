#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP into stopRequested, delivered by the event loop, so that a
// service manager, Ctrl+C in a terminal or closing that terminal stops the service the way the
// tray's Exit does. One at a time; from its construction on, these signals no longer end the
// process on their own: once it is gone they are ignored, since it goes only when the process
// stops. Where the platform has no such signals it never emits.
class StopSignalNotifier : public QObject
{
    Q_OBJECT
public:
    explicit StopSignalNotifier(QObject *parent = nullptr);
    ~StopSignalNotifier() override;

signals:
    void stopRequested();

private:
    void onReadable();

    int m_readEnd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
