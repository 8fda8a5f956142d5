#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <memory>

// The real service binary, started from a folder of its own (its settings file sits next to the
// binary) with a temporary directory of its own (job files and the single-instance guard live
// there), under the offscreen platform.
class ServiceProcess
{
public:
    ServiceProcess();
    ~ServiceProcess(); // kills the process if it still runs

    // Before start: settings written to PrinterSettings.ini next to the binary.
    void setSetting(const QString &key, const QVariant &value);
    QVariant setting(const QString &key) const;
    // Every key the settings file holds.
    QStringList settingKeys() const;
    void setEnvironment(const QString &name, const QString &value);
    void setEnvironment(const QProcessEnvironment &environment);
    // Shares another instance's temporary directory (and so its single-instance guard).
    void shareTempDirWith(const ServiceProcess &other);
    // Mounts a tmpfs of `bytes` as the service's own temporary directory (needs root); it is
    // unmounted again when this object goes. Call it from the test's main thread: the mount is
    // made in a mount namespace of that thread's own, and goes with the test however it ends.
    bool limitTempDir(qint64 bytes);
    // Points the service's TMPDIR at a folder that does not exist yet; returns its path, which
    // the test may create later.
    QString useMissingTempDir();

    // The port the service listens on when its setting gives none.
    static constexpr int defaultPort = 54322;

    // Starts on a free port unless a "port" setting is given; waits until it listens. When another
    // program takes that free port first, it starts again on another.
    bool start(int timeoutMs = 30000);
    // Starts without waiting for anything.
    void launch();
    // Waits for the listen line of the log and takes the port from it.
    bool waitUntilListening(int timeoutMs = 30000);
    // Waits until the log holds the text at or after the position "from".
    bool waitForLog(const QString &text, int timeoutMs = 10000, qsizetype from = 0);
    bool waitForExit(int timeoutMs = 10000);
    void kill();
    void stop();

    int port() const { return m_port; }
    int exitCode() const;
    // NormalExit unless the process crashed or was killed.
    QProcess::ExitStatus exitStatus() const;
    bool isRunning() const;
    qint64 pid() const;
    QString log();
    QString binaryDir() const { return m_binDir.path(); }
    // The service's TMPDIR: job files and the guard's key files.
    QString tempDir() const { return m_tempPath; }
    // Job files the service left in its temporary directory.
    QStringList jobFiles() const;
    // Key files of the single-instance guard in the temporary directory.
    QStringList guardFiles() const;

    // The settings file the service reads from the folder of its binary.
    static QString settingsFile(const QString &dir);
    // A port that nobody listens on at the moment; never the default port.
    static int freePort();

private:
    // Writes a free port to the settings, one that start() may replace.
    void choosePort();
    // Whether the service that did not start said that its port was taken.
    bool portWasTaken();
    // Removes what the single-instance guard of a killed service left (see GuardObjects).
    void removeStaleGuard();

    QTemporaryDir m_binDir;
    QTemporaryDir m_ownTemp;
    bool m_tempMounted = false;
    QString m_tempPath;
    QProcessEnvironment m_environment;
    std::unique_ptr<QProcess> m_process;
    QString m_log;
    int m_port = 0;
    bool m_choosesPort = false; // the "port" setting is one that start() chose

public:
    // Waits until the log holds `text` at least `atLeast` times.
    bool waitForCount(const QString &text, int atLeast, int timeoutMs = 10000);
    // Waits until the service has no job files left.
    bool waitForNoJobFiles(int timeoutMs = 30000) const;
    // A field of /proc/<pid>/status given in kB, such as "VmRSS" or "VmHWM"; -1 if unknown.
    qint64 statusKiB(const char *key) const;
    // Sends a signal to the service, as a service manager or a terminal does.
    void sendSignal(int signal);
    // After the service was killed: its guard segment made anew by this test process, which does
    // not attach it. So it looks once the killed service's pid belongs to another process.
    bool giveGuardToThisProcess();
    // Whether the running service made its single-instance guard. It runs without one when the
    // System V key of its key file matches a segment that a killed process left elsewhere.
    bool holdsGuard() const;
    // Every file in the service's temporary directory: job files, the guard's key file and the
    // print system's spool files alike.
    QStringList tempFiles() const;
    // File descriptors the service holds open; -1 if it does not run.
    int openFileCount() const;
    // Live processes the service started, and those they started (the web engine's among them).
    QList<qint64> descendants() const;
    // Resident memory of the service and its descendants together, in kB; -1 if it does not run.
    qint64 residentKiBWithDescendants() const;
    // Descendants with a thread that ran throughout the next `windowMs` without once waiting
    // (processing events meanwhile): a script that never ends, however busy the machine is.
    QList<qint64> busyDescendants(int windowMs) const;
    // Files in the running service's temporary directory besides its guard's key files: job files
    // and whatever Qt or the print system left there.
    QStringList strayFiles() const;
    // What a stopped service left in its temporary directory; where it could not make its guard
    // (`guarded` tells, asked while it ran), the guard's key file is all that may stay.
    QStringList filesLeft(bool guarded) const;
    // Job files that a service running inside this test process left in the temp dir.
    static QStringList inProcessJobFiles();
    // For a service inside this test process: its job files go to `tempDir` (its port comes with
    // InProcessWindow). False if the temp dir did not take.
    static bool setUpInProcess(const QString &tempDir);
    static bool waitForNoInProcessJobFiles(int timeoutMs = 30000);
};
