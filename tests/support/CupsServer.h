#pragma once

#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <utility>

// One job as it reached a queue of a CupsServer.
struct PrintedJob
{
    int id = 0;
    QString file;    // the document exactly as the queue received it (PDF)
    int copies = 0;  // copies asked for; the document itself holds each page once
    QString title;   // job title
    QString user;    // requesting user
    QString options; // job options as the backend saw them (its argv[5])
};

// A private CUPS scheduler for tests, with its own queues whose jobs land as
// files in a directory of the test's own.
//
// Everything lives in a fresh directory under the temp dir (Unix socket, spool,
// config, output), so several servers may run in parallel. cupsd runs in its own
// process group and is killed with it on stop, and when the thread that started
// it dies.
//
// start() points this very process at the server: it sets CUPS_SERVER and
// removes PRINTER and LPDEST, so in-process Qt Print Support (QPrinterInfo,
// QPrinter) sees exactly the private queues. libcups remembers the server it
// first talked to, so start the server before the first use of Qt Print
// Support, and use only one server per process for in-process printing. None of
// the queues is the default destination. stop() restores the variables.
//
// Needs root (cupsd drops to user lp for filters, the backend runs as root).
class CupsServer
{
public:
    CupsServer();
    ~CupsServer();

    CupsServer(const CupsServer &) = delete;
    CupsServer &operator=(const CupsServer &) = delete;

    // Starts cupsd and adds one queue per name; false (and a warning) on failure.
    bool start(const QStringList &queues = {});
    // Adds a queue; names are CUPS names (no blanks, '/' or '#').
    bool addQueue(const QString &name, const QString &description = QString());
    // Has the queue refuse new jobs, as an administrator does while it is mended, or take them
    // again.
    bool setAccepting(const QString &queue, bool accepting);
    void stop();
    bool isRunning() const;

    // Value for CUPS_SERVER: the scheduler's Unix socket.
    QString serverAddress() const;
    // System environment with CUPS_SERVER set and PRINTER, LPDEST removed.
    QProcessEnvironment environment() const;
    QString outputDir(const QString &queue) const;
    // Scheduler's log, for diagnosing jobs that did not land.
    QString errorLog() const;

    // Jobs of the queue that have fully landed, in job order.
    QList<PrintedJob> jobs(const QString &queue) const;
    // Waits (processing events) until `count` jobs of the queue have landed or
    // timeoutMs passed; returns what landed.
    QList<PrintedJob> waitForJobs(const QString &queue, int count, int timeoutMs) const;

private:
    bool writeConfig();
    bool installBackend();
    bool waitUntilRunning(int timeoutMs);
    bool runTool(const QString &program, const QStringList &args, QString *output = nullptr) const;
    QString path(const QString &relative) const;
    void pointProcessAtServer();
    void restoreEnvironment();

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QProcess> m_cupsd;
    QStringList m_queues;
    QList<std::pair<QByteArray, std::optional<QByteArray>>> m_savedEnv;

public:
    // Jobs that have landed on all queues together.
    int jobCount() const;
    // No job beyond the `before` counted by jobCount() lands within `withinMs` (processing
    // events meanwhile).
    bool noNewJobs(int before, int withinMs) const;
};
