/*
 * Runs a private CUPS scheduler for tests. start() checks root and the tools, creates a fresh
 * directory, writes cupsd's two config files, links the system's filter directories, installs the
 * test backend, launches cupsd in its own process group, polls lpstat until the scheduler answers,
 * points this process's CUPS variables at its socket, and adds queues through lpadmin. Each
 * queue's backend drops documents and NUL-separated argv side files into out/<queue>, and jobs()
 * reads them back. stop() signals the group, restores the saved variables and removes the
 * directory. It runs on every start() failure and from the destructor.
 */
#include "CupsServer.h"

#include "ProcessGroup.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

// The prefix marks this class's directories under the temp base, so removeStaleServers can find
// those left behind by crashed runs.
const char *const kDirPrefix = "tsp-cups-";
const char *const kBackend = "tspfile";
const char *const kPpd = "tessaplume-test.ppd";
const char *const kOwnerPidFile = "owner.pid";
const char *const kCupsdPidFile = "cupsd.pid";
const char *const kEnvVars[] = {"CUPS_SERVER", "PRINTER", "LPDEST"};
// Used twice in start(), for the process launch and for lpstat to report the scheduler, so a slow
// start may take up to twice this.
constexpr int kStartTimeoutMs = 10000;
constexpr int kToolTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;
// Both the lpstat poll in waitUntilRunning and the SIGTERM repeat in stop() use this interval.
constexpr int kPollMs = 20;
// sockaddr_un::sun_path is 108 bytes including the terminating NUL.
constexpr int kMaxSocketPath = 107;

QString assetsDir()
{
    // TESSAPLUME_CUPS_ASSETS is a compile-time macro holding the directory with the backend and
    // the PPD.
    return QStringLiteral(TESSAPLUME_CUPS_ASSETS);
}

QString findTool(const QString &name)
{
    // PATH is searched first, then a few fixed directories, because cupsd and lpadmin may sit in
    // sbin directories outside PATH. The result is empty when the tool is found nowhere.
    QString found = QStandardPaths::findExecutable(name);
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin", "/usr/bin"});
    return found;
}

bool processAlive(qint64 pid)
{
    // kill with signal 0 only probes. An error other than ESRCH, such as EPERM, still means the
    // process exists. Zero and negative pids return false, since kill would address process
    // groups.
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

qint64 readPid(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    // Missing or unreadable files, and text that is not a number, all read as 0.
    return f.readAll().trimmed().toLongLong();
}

// Directories of test processes that crashed: their cupsd normally died with
// them, but make sure before removing the directory.
void removeStaleServers(const QString &base)
{
    const QFileInfoList dirs =
        QDir(base).entryInfoList({QString(kDirPrefix) + '*'}, QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QFileInfo &info : dirs) {
        const QString dir = info.absoluteFilePath();
        const qint64 owner = readPid(dir + '/' + kOwnerPidFile);
        // A directory without an owner pid is left alone, as is one whose owner still runs, which
        // may be a server in another test process.
        if (owner <= 0 || processAlive(owner))
            continue;
        const qint64 cupsd = readPid(dir + '/' + kCupsdPidFile);
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(cupsd));
        // The cupsd pid is killed only if its command line still names this directory, so a
        // recycled pid of an unrelated process is spared. cupsd > 0 is tested first, so /proc/0 is
        // never opened.
        if (cupsd > 0 && cmdline.open(QIODevice::ReadOnly) &&
            cmdline.readAll().contains(dir.toUtf8()))
            ProcessGroup::signal(cupsd, SIGKILL);
        QDir(dir).removeRecursively();
    }
}

QString tempBase()
{
    // Keep the socket path short and free of blanks, whatever TMPDIR says.
    const QString base = QDir::tempPath();
    // The sum is the socket path start() builds: base, '/', the prefix, six random characters for
    // XXXXXX, then "/cups.sock" (10). For a base of "/tmp": 4 + 9 + 6 + 11 = 30, well under 107.
    const int socketPathLength = base.size() + int(qstrlen(kDirPrefix)) + 6 + 11;
    if (socketPathLength > kMaxSocketPath || base.contains(QRegularExpression("\\s")))
        return QStringLiteral("/tmp");
    return base;
}

bool writeFile(const QString &path, const QString &text)
{
    QFile f(path);
    // Truncate makes a rewrite replace the old content; an error is also warned about here, so
    // callers that ignore the result still leave a trace.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text.toUtf8()) < 0) {
        qWarning("CupsServer: cannot write %s", qPrintable(path));
        return false;
    }
    return true;
}

QString tail(const QString &path, int lines)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    const QStringList all = QString::fromUtf8(f.readAll()).split('\n');
    // With a trailing newline the last element is empty, so asking for 20 lines shows 19 text
    // lines and a blank one; a shorter file comes back whole.
    return all.mid(std::max(0, int(all.size()) - lines)).join('\n');
}

} // namespace

CupsServer::CupsServer() = default;

CupsServer::~CupsServer()
{
    stop();
}

QString CupsServer::path(const QString &relative) const
{
    // Every path is empty while no directory exists, so serverAddress() and outputDir() are empty
    // before start().
    return m_dir ? m_dir->filePath(relative) : QString();
}

bool CupsServer::start(const QStringList &queues)
{
    // Any existing process object counts as running; stop() resets it, after which start() may run
    // again.
    if (m_cupsd) {
        qWarning("CupsServer: already running");
        return false;
    }
    if (::geteuid() != 0) {
        qWarning("CupsServer: must run as root (cupsd drops to user lp)");
        return false;
    }
    if (findTool("cupsd").isEmpty() || findTool("lpadmin").isEmpty() ||
        findTool("lpstat").isEmpty()) {
        qWarning("CupsServer: cupsd, lpadmin or lpstat missing (packages cups-daemon, "
                 "cups-client)");
        return false;
    }

    const QString base = tempBase();
    removeStaleServers(base);
    // QTemporaryDir replaces the XXXXXX with random characters and removes the directory with all
    // its contents when it is destroyed.
    m_dir = std::make_unique<QTemporaryDir>(base + '/' + kDirPrefix + "XXXXXX");
    if (!m_dir->isValid()) {
        qWarning("CupsServer: cannot create a directory in %s", qPrintable(base));
        m_dir.reset();
        return false;
    }
    // Filters run as user lp and must reach the spool below this directory.
    QFile::setPermissions(m_dir->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                             QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                             QFile::ExeOther);
    // The owner pid lets a later run's removeStaleServers tell a crashed owner from a live one.
    writeFile(path(kOwnerPidFile), QString::number(QCoreApplication::applicationPid()));

    // stop() here also removes the half-built directory; with no process yet and nothing saved,
    // the rest of it does nothing.
    if (!writeConfig() || !installBackend()) {
        stop();
        return false;
    }

    m_cupsd = std::make_unique<QProcess>();
    m_cupsd->setProgram(findTool("cupsd"));
    // -f keeps cupsd in the foreground, so QProcess tracks the scheduler itself and not a forked
    // child; -c and -s name the two files written by writeConfig.
    m_cupsd->setArguments({"-f", "-c", path("cupsd.conf"), "-s", path("cups-files.conf")});
    m_cupsd->setWorkingDirectory(m_dir->path());
    m_cupsd->setProcessEnvironment(environment());
    m_cupsd->setProcessChannelMode(QProcess::MergedChannels);
    // The log directory exists already, since writeConfig created it.
    m_cupsd->setStandardOutputFile(path("log/cupsd.out"));
    // Own process group, so stop() also reaches running filters and backends;
    // and die with the test if it crashes, even before this.
    ProcessGroup::setOwnGroup(*m_cupsd, SIGTERM);

    m_cupsd->start();
    if (!m_cupsd->waitForStarted(kStartTimeoutMs)) {
        qWarning("CupsServer: cannot start cupsd: %s", qPrintable(m_cupsd->errorString()));
        stop();
        return false;
    }
    // Written only once the process has started, so cleanup of a crashed run can find the
    // scheduler.
    writeFile(path(kCupsdPidFile), QString::number(m_cupsd->processId()));
    if (!waitUntilRunning(kStartTimeoutMs)) {
        qWarning("CupsServer: cupsd did not come up in %d ms\n%s\n%s", kStartTimeoutMs,
                 qPrintable(tail(path("log/cupsd.out"), 20)),
                 qPrintable(tail(path("log/error_log"), 20)));
        stop();
        return false;
    }
    // The environment is switched only after the scheduler answers, so a failed start leaves this
    // process's variables untouched.
    pointProcessAtServer();

    // Any queue that cannot be added stops the whole server; start() never returns true with fewer
    // queues than asked for.
    for (const QString &queue : queues) {
        if (!addQueue(queue)) {
            stop();
            return false;
        }
    }
    return true;
}

bool CupsServer::writeConfig()
{
    const QStringList dirs = {"etc/ppd", "etc/ssl", "spool/tmp", "cache",
                              "state",   "log",     "out",       "bin/backend"};
    for (const QString &d : dirs) {
        // mkpath also creates the missing parents, such as etc, spool and bin.
        if (!QDir().mkpath(path(d))) {
            qWarning("CupsServer: cannot create %s", qPrintable(path(d)));
            return false;
        }
    }
    // ServerBin is ours so it can hold our backend; the rest is the system's.
    for (const char *sub : {"filter", "daemon", "cgi-bin", "notifier", "monitor", "driver"}) {
        const QString target = QStringLiteral("/usr/lib/cups/") + sub;
        // Subdirectories absent on this system are skipped; QFile::link creates a symbolic link
        // pointing at the system directory.
        if (QFileInfo::exists(target) && !QFile::link(target, path(QStringLiteral("bin/") + sub))) {
            qWarning("CupsServer: cannot link %s", qPrintable(target));
            return false;
        }
    }

    // User and Group lp are what cupsd drops to for filters; FileDevice No keeps file: device URIs
    // refused, which is why output goes through the test backend.
    const QString files = QStringLiteral("ServerRoot %1/etc\n"
                                         "ServerBin %1/bin\n"
                                         "RequestRoot %1/spool\n"
                                         "TempDir %1/spool/tmp\n"
                                         "CacheDir %1/cache\n"
                                         "StateDir %1/state\n"
                                         "ErrorLog %1/log/error_log\n"
                                         "AccessLog %1/log/access_log\n"
                                         "PageLog %1/log/page_log\n"
                                         "Printcap %1/printcap\n"
                                         "User lp\n"
                                         "Group lp\n"
                                         "SystemGroup root\n"
                                         "FileDevice No\n")
                              .arg(m_dir->path());

    // No authentication and no sharing: only this test reaches the socket.
    const QString conf = QStringLiteral("LogLevel info\n"
                                        "MaxLogSize 0\n"
                                        "Listen %1\n"
                                        "Browsing No\n"
                                        "BrowseLocalProtocols none\n"
                                        "DefaultShared No\n"
                                        "WebInterface No\n"
                                        "ErrorPolicy abort-job\n"
                                        "DefaultAuthType None\n"
                                        "<Location />\n"
                                        "  Order allow,deny\n"
                                        "  Allow all\n"
                                        "</Location>\n"
                                        "<Policy default>\n"
                                        "  JobPrivateAccess all\n"
                                        "  JobPrivateValues none\n"
                                        "  SubscriptionPrivateAccess all\n"
                                        "  SubscriptionPrivateValues none\n"
                                        "  <Limit All>\n"
                                        "    Order allow,deny\n"
                                        "    Allow all\n"
                                        "  </Limit>\n"
                                        "</Policy>\n")
                             .arg(path("cups.sock"));

    // cupsd reads the file locations from cups-files.conf and everything else from cupsd.conf;
    // start() passes both.
    return writeFile(path("cups-files.conf"), files) && writeFile(path("cupsd.conf"), conf);
}

bool CupsServer::installBackend()
{
    // Mode 0700 owned by root: cupsd runs it as root, so it can write the
    // output directories without opening them to user lp.
    const QString source = assetsDir() + '/' + kBackend;
    const QString target = path(QStringLiteral("bin/backend/") + kBackend);
    // QFile::copy does not overwrite, which the fresh directory makes harmless.
    if (!QFile::copy(source, target) ||
        !QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        qWarning("CupsServer: cannot install backend %s as %s", qPrintable(source),
                 qPrintable(target));
        return false;
    }
    return true;
}

bool CupsServer::waitUntilRunning(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        // A scheduler that has already exited ends the wait at once instead of polling until the
        // timeout.
        if (m_cupsd->state() == QProcess::NotRunning)
            return false;
        // lpstat's exit code is 0 either way; only its text tells.
        QString out;
        // Each poll may itself block for up to kToolTimeoutMs, so the loop can run past timeoutMs.
        runTool("lpstat", {"-r"}, &out);
        if (out.contains("scheduler is running"))
            return true;
        QThread::msleep(kPollMs);
    }
    return false;
}

bool CupsServer::addQueue(const QString &name, const QString &description)
{
    // The pattern allows 1 to 127 characters with no whitespace, '/', '#', backslash or quote.
    static const QRegularExpression valid("^[^\\s/#\\\\'\"]{1,127}$");
    if (!m_cupsd) {
        qWarning("CupsServer: not running");
        return false;
    }
    // m_queues only holds names added by this object, so duplicates are judged against this server
    // alone.
    if (!valid.match(name).hasMatch() || m_queues.contains(name)) {
        qWarning("CupsServer: bad or duplicate queue name '%s'", qPrintable(name));
        return false;
    }
    const QString out = outputDir(name);
    // The output directory exists before the queue does, so the backend always finds it.
    if (!QDir().mkpath(out))
        return false;

    // -E enables the queue and has it accept jobs; the device URI is the backend name, a colon and
    // the output directory.
    QStringList args = {"-p",
                        name,
                        "-E",
                        "-v",
                        QStringLiteral("%1:%2").arg(kBackend, out),
                        "-P",
                        assetsDir() + '/' + kPpd,
                        "-o",
                        "printer-error-policy=abort-job",
                        "-o",
                        "printer-is-shared=false"};
    if (!description.isEmpty())
        args << "-D" << description;
    QString output;
    if (!runTool("lpadmin", args, &output)) {
        qWarning("CupsServer: cannot add queue '%s': %s", qPrintable(name), qPrintable(output));
        return false;
    }
    // Only queues that lpadmin accepted are recorded, so jobCount() counts just those.
    m_queues << name;
    return true;
}

bool CupsServer::setAccepting(const QString &queue, bool accepting)
{
    QString output;
    // There is no running check: before start() the tool reaches no scheduler of this object and
    // fails.
    if (!runTool(accepting ? QStringLiteral("cupsaccept") : QStringLiteral("cupsreject"), {queue},
                 &output)) {
        qWarning("CupsServer: cannot change whether '%s' accepts jobs: %s", qPrintable(queue),
                 qPrintable(output));
        return false;
    }
    return true;
}

bool CupsServer::runTool(const QString &program, const QStringList &args, QString *output) const
{
    QProcess tool;
    tool.setProcessEnvironment(environment());
    tool.setProcessChannelMode(QProcess::MergedChannels);
    // An unfound program leaves findTool empty, the start fails and waitForFinished returns false.
    tool.start(findTool(program), args);
    const bool done = tool.waitForFinished(kToolTimeoutMs);
    if (!done) {
        // A tool that hangs is killed and reaped, and whatever it printed is still returned.
        tool.kill();
        tool.waitForFinished(kToolTimeoutMs);
    }
    if (output)
        *output = QString::fromLocal8Bit(tool.readAll());
    // Success needs the process to have finished, to have exited normally and to have returned
    // exit code 0; a crash or timeout is failure.
    return done && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

void CupsServer::pointProcessAtServer()
{
    // std::nullopt records that a variable was unset, which is not the same as set to an empty
    // value, so restoreEnvironment can unset it again.
    m_savedEnv.clear();
    for (const char *var : kEnvVars) {
        std::optional<QByteArray> value;
        if (qEnvironmentVariableIsSet(var))
            value = qgetenv(var);
        m_savedEnv.append({var, value});
    }
    // serverAddress() is the Unix socket path; libcups accepts a socket path as CUPS_SERVER.
    qputenv("CUPS_SERVER", serverAddress().toLocal8Bit());
    qunsetenv("PRINTER");
    qunsetenv("LPDEST");
}

void CupsServer::restoreEnvironment()
{
    // Does nothing when nothing was saved, for instance when start() failed before
    // pointProcessAtServer.
    for (const auto &[var, value] : std::as_const(m_savedEnv)) {
        if (value)
            qputenv(var.constData(), *value);
        else
            qunsetenv(var.constData());
    }
    m_savedEnv.clear();
}

void CupsServer::stop()
{
    if (m_cupsd && m_cupsd->state() != QProcess::NotRunning) {
        // cupsd leads its own process group, so its pid also names the group that its filters and
        // backends join.
        const qint64 group = m_cupsd->processId();
        // cupsd can miss a SIGTERM that arrives just before it blocks in its
        // poll (then it takes a second), so repeat it.
        QElapsedTimer timer;
        timer.start();
        do {
            ProcessGroup::signal(group, SIGTERM);
        } while (!m_cupsd->waitForFinished(kPollMs) && timer.elapsed() < kStopTimeoutMs);
        if (m_cupsd->state() != QProcess::NotRunning) {
            ProcessGroup::signal(group, SIGKILL);
            m_cupsd->waitForFinished(kStopTimeoutMs);
        }
        // Filters or backends that outlived cupsd.
        ProcessGroup::signal(group, SIGKILL);
    }
    // Resetting drops the process object, so start() may be called again afterwards.
    m_cupsd.reset();
    restoreEnvironment();
    m_queues.clear();
    // Destroying the QTemporaryDir removes the spool, logs and landed jobs.
    m_dir.reset();
}

bool CupsServer::isRunning() const
{
    // Only the Running state counts; a process still starting or already exited does not.
    return m_cupsd && m_cupsd->state() == QProcess::Running;
}

QString CupsServer::serverAddress() const
{
    return path("cups.sock");
}

QProcessEnvironment CupsServer::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Before start() there is no socket to name, so only PRINTER and LPDEST are removed.
    if (m_dir)
        env.insert("CUPS_SERVER", serverAddress());
    env.remove("PRINTER");
    env.remove("LPDEST");
    return env;
}

QString CupsServer::outputDir(const QString &queue) const
{
    return path(QStringLiteral("out/") + queue);
}

QString CupsServer::errorLog() const
{
    QFile f(path("log/error_log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QList<PrintedJob> CupsServer::jobs(const QString &queue) const
{
    QList<PrintedJob> result;
    const QDir dir(outputDir(queue));
    // The m_dir check is needed because with no directory the output path is empty, and QDir("")
    // would mean the current directory.
    if (!m_dir || !dir.exists())
        return result;
    // The argv side file is renamed into place last, so its presence means
    // the document is complete.
    for (const QString &name : dir.entryList({"job-*.argv"}, QDir::Files)) {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        // The side file holds NUL-separated fields in the order id, user, title, copies, options;
        // a file with fewer than five is skipped.
        QList<QByteArray> argv = f.readAll().split('\0');
        if (argv.size() < 5)
            continue;
        PrintedJob job;
        job.id = argv[0].toInt();
        job.user = QString::fromUtf8(argv[1]);
        job.title = QString::fromUtf8(argv[2]);
        job.copies = argv[3].toInt();
        job.options = QString::fromUtf8(argv[4]);
        // The document path follows from the id alone, e.g. job 7 maps to job-7.pdf next to
        // job-7.argv.
        job.file = dir.filePath(QStringLiteral("job-%1.pdf").arg(job.id));
        result.append(job);
    }
    // entryList sorts names as text, listing job-10 before job-9, so the jobs are sorted again by
    // numeric id.
    std::sort(result.begin(), result.end(), [](const PrintedJob &a, const PrintedJob &b) {
        return a.id < b.id;
    });
    return result;
}

QList<PrintedJob> CupsServer::waitForJobs(const QString &queue, int count, int timeoutMs) const
{
    QList<PrintedJob> landed;
    // Each poll reloads the jobs, so landed always holds the latest reading.
    const auto enough = [&] {
        landed = jobs(queue);
        return landed.size() >= count;
    };
    if (!QTest::qWaitFor(enough, timeoutMs))
        landed = jobs(queue); // what landed by the deadline
    return landed;
}

int CupsServer::jobCount() const
{
    int count = 0;
    // Only queues recorded by addQueue are counted.
    for (const QString &queue : m_queues)
        count += int(jobs(queue).size());
    return count;
}

bool CupsServer::noNewJobs(int before, int withinMs) const
{
    // The full withinMs is always waited, even when nothing is going to land.
    QTest::qWait(withinMs);
    return jobCount() == before;
}
