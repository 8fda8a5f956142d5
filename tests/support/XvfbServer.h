#pragma once

#include <QProcess>
#include <QString>

// A private X server for tests that need a real display, reached through its Unix socket only.
//
// It picks a free display number itself (-displayfd), so that servers started side by side never
// take the same one, and it does not reset when its last client goes (-noreset), so that
// applications can connect one after another. It runs in a process group of its own, which is
// ended on stop and when the thread that started it dies.
class XvfbServer
{
public:
    XvfbServer() = default;
    ~XvfbServer(); // stops the server

    XvfbServer(const XvfbServer &) = delete;
    XvfbServer &operator=(const XvfbServer &) = delete;

    // Starts the server and waits until it accepts clients; false (and a warning) on failure.
    bool start();
    void stop();
    // The value for DISPLAY, such as ":3"; empty until started.
    QString display() const { return m_display; }

private:
    bool waitForDisplay();

    QProcess m_process;
    qint64 m_group = 0;
    QString m_display;
};
