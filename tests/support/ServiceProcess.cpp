/*
 * Runs the service binary as a child process for tests. The constructor links the binary into a
 * private folder, where its settings file also goes, and prepares a private temporary directory
 * and an environment. launch() starts the binary with TMPDIR set, and start() retries on a new
 * port until the log reports the listening port. log() is the only reader of the process output
 * and appends it to m_log, so every wait polls through it. The destructor kills the process,
 * removes a stale guard and unmounts any tmpfs that limitTempDir() made.
 */
#include "ServiceProcess.h"

#include "GuardObjects.h"
#include "MountNamespace.h"
#include "ProcessInfo.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTest>
#include <QThread>

#include <csignal>
#include <mutex>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

// A service on a port that another program took a moment ago says so and quits: such a start is
// tried again on another port, a few times.
constexpr int kPortAttempts = 5;
// Directory names are this prefix, the owning test's pid, a dash and random characters; the
// expression in removeTempDirsOfEndedTests() parses the pid back out.
const char *const kTempDirPrefix = "tsp-tmp-";

// For pid 4242 this gives <temp>/tsp-tmp-4242-XXXXXX, and QTemporaryDir replaces the X's.
QString tempDirTemplate()
{
    // Named by this process, so that the next test knows whether it still runs.
    return QDir::tempPath() + QStringLiteral("/%1%2-XXXXXX")
                                  .arg(QLatin1String(kTempDirPrefix))
                                  .arg(QCoreApplication::applicationPid());
}

// Temporary directories of test processes that died before they could clean up (a crash, a
// timeout): their services died with them, and the guards they left go now.
void removeTempDirsOfEndedTests()
{
    // Captures the owner's pid from the name; directories whose name does not match are left
    // alone.
    static const QRegularExpression name(QStringLiteral("^%1(\\d+)-").arg(kTempDirPrefix));
    const QFileInfoList dirs = QDir::temp().entryInfoList(
        {QLatin1String(kTempDirPrefix) + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QFileInfo &dir : dirs) {
        const QRegularExpressionMatch match = name.match(dir.fileName());
        if (!match.hasMatch() || ProcessInfo::isAlive(match.captured(1).toLongLong()))
            continue;
        // The guard objects are removed while the directory handed to removeStale() still exists.
        GuardObjects::removeStale(dir.absoluteFilePath());
        QDir(dir.absoluteFilePath()).removeRecursively();
    }
}

} // namespace

// m_tempPath starts as the own temporary directory; shareTempDirWith() and useMissingTempDir() may
// repoint it before launch().
ServiceProcess::ServiceProcess()
    : m_binDir(QCoreApplication::applicationDirPath() + QStringLiteral("/service-XXXXXX")),
      m_ownTemp(tempDirTemplate()), m_tempPath(m_ownTemp.path()),
      m_environment(QProcessEnvironment::systemEnvironment())
{
    // The sweep runs once per test process, at the first ServiceProcess made.
    static std::once_flag swept;
    std::call_once(swept, removeTempDirsOfEndedTests);
    // A hard link keeps the binary's folder ours without copying it.
    const QByteArray source = QByteArrayLiteral(TESSAPLUME_BINARY);
    const QByteArray target = QFile::encodeName(m_binDir.path() + QStringLiteral("/Tessaplume"));
    // link() fails across file systems, for instance; then a copy serves instead.
    if (::link(source.constData(), target.constData()) != 0)
        QFile::copy(QString::fromLocal8Bit(source), QString::fromLocal8Bit(target));
    // These are set over the inherited environment, and setEnvironment() may still replace them
    // afterwards.
    m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    m_environment.insert(QStringLiteral("LANGUAGE"), QStringLiteral("en_US"));
}

ServiceProcess::~ServiceProcess()
{
    // kill() comes first because removeStaleGuard() does nothing while the process still runs.
    kill();
    // A killed service cannot remove its guard; the kernel would keep it.
    removeStaleGuard();
    // A tmpfs that will not unmount is detached lazily instead.
    if (m_tempMounted && QProcess::execute(QStringLiteral("umount"), {m_ownTemp.path()}) != 0)
        QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), m_ownTemp.path()});
}

void ServiceProcess::setSetting(const QString &key, const QVariant &value)
{
    // Each call opens the INI file anew, and QSettings writes the value when it goes out of scope,
    // so setting() sees it at once.
    QSettings settings(settingsFile(m_binDir.path()), QSettings::IniFormat);
    settings.setValue(key, value);
    // A port the test gives stays as given.
    if (key == QLatin1String("port"))
        m_choosesPort = false;
}

QVariant ServiceProcess::setting(const QString &key) const
{
    QSettings settings(settingsFile(m_binDir.path()), QSettings::IniFormat);
    return settings.value(key);
}

QStringList ServiceProcess::settingKeys() const
{
    QSettings settings(settingsFile(m_binDir.path()), QSettings::IniFormat);
    return settings.allKeys();
}

void ServiceProcess::setEnvironment(const QString &name, const QString &value)
{
    m_environment.insert(name, value);
}

void ServiceProcess::setEnvironment(const QProcessEnvironment &environment)
{
    // TMPDIR is skipped because launch() sets it from m_tempPath. PRINTER and LPDEST are removed
    // when the given environment lacks them, so only that environment decides them.
    for (const QString &name : environment.keys()) {
        if (name != QLatin1String("TMPDIR"))
            m_environment.insert(name, environment.value(name));
    }
    for (const QString &name : {QStringLiteral("PRINTER"), QStringLiteral("LPDEST")}) {
        if (!environment.contains(name))
            m_environment.remove(name);
    }
}

void ServiceProcess::shareTempDirWith(const ServiceProcess &other)
{
    // Takes effect at the next launch(), which exports m_tempPath as TMPDIR; the other instance
    // keeps its own directory.
    m_tempPath = other.m_tempPath;
}

bool ServiceProcess::limitTempDir(qint64 bytes)
{
    // Resets to the own directory first, so an earlier shareTempDirWith() or useMissingTempDir()
    // no longer applies; size=1048576, for example, gives a 1 MiB tmpfs.
    m_tempPath = m_ownTemp.path();
    m_tempMounted = MountNamespace::enter() &&
                    QProcess::execute(QStringLiteral("mount"),
                                      {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                       QStringLiteral("-o"), QStringLiteral("size=%1").arg(bytes),
                                       QStringLiteral("tmpfs"), m_ownTemp.path()}) == 0;
    return m_tempMounted;
}

QString ServiceProcess::useMissingTempDir()
{
    // The path lies inside the own temporary directory, so it is removed along with it.
    m_tempPath = m_ownTemp.filePath(QStringLiteral("missing"));
    return m_tempPath;
}

void ServiceProcess::launch()
{
    // Each launch starts a fresh log and replaces the previous QProcess object.
    m_log.clear();
    // Known once the service says where it listens.
    m_port = 0;
    // Set here rather than in the constructor, so that later changes to m_tempPath take effect.
    m_environment.insert(QStringLiteral("TMPDIR"), m_tempPath);
    m_process = std::make_unique<QProcess>();
    // Error output lands in the log too, where waitUntilListening() and portWasTaken() search.
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setProcessEnvironment(m_environment);
    m_process->setWorkingDirectory(m_binDir.path());
    // A test that crashes must not leave the service running.
    m_process->setChildProcessModifier([] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
    // Started from its private folder, where the settings file was written.
    m_process->start(m_binDir.path() + QStringLiteral("/Tessaplume"), {});
}

bool ServiceProcess::start(int timeoutMs)
{
    // Only when no port is set at all; a port set by the test cleared m_choosesPort, so a failure
    // on it is never retried.
    if (!setting(QStringLiteral("port")).isValid())
        choosePort();
    // One deadline spans every attempt: with 30000 ms, a first attempt that failed after 12000 ms
    // leaves 18000 ms for the next.
    QDeadlineTimer deadline(timeoutMs);
    for (int attempt = 1;; ++attempt) {
        launch();
        if (waitUntilListening(deadline.remainingTime()))
            return true;
        // Gives up on a port set by the test, after the fifth attempt, or when the failure was not
        // a taken port.
        if (!m_choosesPort || attempt == kPortAttempts || !portWasTaken())
            return false;
        choosePort();
    }
}

void ServiceProcess::choosePort()
{
    setSetting(QStringLiteral("port"), freePort());
    // Set after setSetting(), which cleared the flag because the key is "port".
    m_choosesPort = true;
}

bool ServiceProcess::portWasTaken()
{
    // It says "listen port: <port>  fail" and quits: only then did the wait end before its time.
    return !isRunning() && log().contains(QStringLiteral("listen port:"));
}

bool ServiceProcess::waitUntilListening(int timeoutMs)
{
    // The whole line, so that the port is not read while its digits are still in flight.
    static const QRegularExpression line(QStringLiteral("Echo Server listening on port (\\d+)\\n"));
    QDeadlineTimer deadline(timeoutMs);
    // waitForLog() returns as soon as the prefix shows; the loop then waits for the newline, so
    // "port 543" read before "22\n" arrives never yields 543.
    while (waitForLog(QStringLiteral("Echo Server listening on port"), deadline.remainingTime())) {
        const QRegularExpressionMatch match = line.match(log());
        if (match.hasMatch()) {
            m_port = match.captured(1).toInt();
            return true;
        }
        // A prefix without its full line, once time is up or the process has ended, counts as
        // failure.
        if (deadline.hasExpired() || !isRunning())
            return false;
        m_process->waitForReadyRead(50);
    }
    return false;
}

QString ServiceProcess::log()
{
    // readAll() drains the channel, so output survives only in m_log, and every reader must come
    // through here.
    if (m_process)
        m_log += QString::fromUtf8(m_process->readAll());
    return m_log;
}

bool ServiceProcess::waitForLog(const QString &text, int timeoutMs, qsizetype from)
{
    QDeadlineTimer deadline(timeoutMs);
    // Searches the whole log from `from` on each pass, so text split across two reads is still
    // found.
    while (log().indexOf(text, from) < 0) {
        if (deadline.hasExpired() || !m_process)
            return false;
        // The process has ended: a last read catches output it wrote before exiting.
        if (m_process->state() == QProcess::NotRunning)
            return log().indexOf(text, from) >= 0;
        m_process->waitForReadyRead(50);
        QCoreApplication::processEvents();
    }
    return true;
}

bool ServiceProcess::waitForExit(int timeoutMs)
{
    if (!m_process)
        return true;
    QDeadlineTimer deadline(timeoutMs);
    while (m_process->state() != QProcess::NotRunning) {
        if (deadline.hasExpired())
            return false;
        // Polls in 50 ms steps and collects output as it arrives, and once more after the exit.
        m_process->waitForFinished(50);
        log();
        QCoreApplication::processEvents();
    }
    log();
    return true;
}

void ServiceProcess::kill()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        // Waits so that the state is NotRunning before the destructor cleans up the guard.
        m_process->waitForFinished(5000);
    }
    log();
}

void ServiceProcess::stop()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        // Terminates first and kills only when the process is still running after 5 s.
        m_process->terminate();
        if (!m_process->waitForFinished(5000))
            kill();
    }
    log();
}

int ServiceProcess::exitCode() const
{
    return m_process ? m_process->exitCode() : -1;
}

QProcess::ExitStatus ServiceProcess::exitStatus() const
{
    // Without a process this reports CrashExit, as though no normal exit took place.
    return m_process ? m_process->exitStatus() : QProcess::CrashExit;
}

bool ServiceProcess::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

qint64 ServiceProcess::pid() const
{
    // 0 once the process has ended, rather than its last pid.
    return isRunning() ? m_process->processId() : 0;
}

QStringList ServiceProcess::jobFiles() const
{
    return QDir(m_tempPath).entryList({QStringLiteral("Tessaplume.*")}, QDir::Files);
}

QStringList ServiceProcess::guardFiles() const
{
    return GuardObjects::segmentFiles(m_tempPath);
}

void ServiceProcess::removeStaleGuard()
{
    // Only after the service has stopped.
    if (!isRunning())
        GuardObjects::removeStale(m_tempPath);
}

QString ServiceProcess::settingsFile(const QString &dir)
{
    return dir + QStringLiteral("/PrinterSettings.ini");
}

// Listening on port 0 lets the system pick a free port. If that port is defaultPort, probe keeps
// holding it, so other cannot receive it as well, and other's port is returned. Both close on
// return, so the port is free but not reserved.
int ServiceProcess::freePort()
{
    // Probed as the service listens, on every address. The default port is left to the tests that
    // hold its lock: while the first probe holds it, the second gets another.
    QTcpServer probe;
    QTcpServer other;
    probe.listen(QHostAddress::Any, 0);
    if (probe.serverPort() != defaultPort)
        return probe.serverPort();
    other.listen(QHostAddress::Any, 0);
    return other.serverPort();
}

bool ServiceProcess::waitForCount(const QString &text, int atLeast, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Counts occurrences in the whole log, so it also counts lines that arrived before the call.
    while (log().count(text) < atLeast) {
        if (deadline.hasExpired() || !m_process)
            return false;
        if (m_process->state() == QProcess::NotRunning)
            return log().count(text) >= atLeast;
        m_process->waitForReadyRead(50);
        QCoreApplication::processEvents();
    }
    return true;
}

bool ServiceProcess::waitForNoJobFiles(int timeoutMs) const
{
    return QTest::qWaitFor(
        [this] {
            return jobFiles().isEmpty();
        },
        timeoutMs);
}

qint64 ServiceProcess::statusKiB(const char *key) const
{
    return isRunning() ? ProcessInfo::statusKiB(pid(), key) : -1;
}

void ServiceProcess::sendSignal(int signal)
{
    if (isRunning())
        ::kill(pid_t(pid()), signal);
}

bool ServiceProcess::giveGuardToThisProcess()
{
    const QStringList files = guardFiles();
    // Only for a stopped service with exactly one guard key file, so the segment to replace is
    // unambiguous.
    if (isRunning() || files.size() != 1)
        return false;
    const key_t key = GuardObjects::key(QDir(m_tempPath).filePath(files.first()));
    // Size 0 and no flags only look up the id of the existing segment.
    const int old = key == -1 ? -1 : shmget(key, 0, 0);
    // IPC_RMID marks the segment for removal, which frees its key once no process is attached.
    if (old == -1 || shmctl(old, IPC_RMID, nullptr) == -1)
        return false;
    // IPC_EXCL fails while the key is still taken, so success means this process created the new
    // segment and shows as its creator.
    return shmget(key, 1, IPC_CREAT | IPC_EXCL | 0600) != -1;
}

bool ServiceProcess::holdsGuard() const
{
    const QStringList files = guardFiles();
    struct shmid_ds info = {};
    // The guard counts as the service's own only when the segment's creator pid is the running
    // service's pid.
    return isRunning() && files.size() == 1 &&
           GuardObjects::segmentInfo(QDir(m_tempPath).filePath(files.first()), &info) &&
           info.shm_cpid == pid();
}

QStringList ServiceProcess::tempFiles() const
{
    return QDir(m_tempPath).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

int ServiceProcess::openFileCount() const
{
    return isRunning() ? ProcessInfo::openFiles(pid()) : -1;
}

QList<qint64> ServiceProcess::descendants() const
{
    return isRunning() ? ProcessInfo::descendants(pid()) : QList<qint64>();
}

qint64 ServiceProcess::residentKiBWithDescendants() const
{
    // -1 for a stopped service; descendants that vanished in the meantime count as 0 through qMax.
    qint64 total = statusKiB("VmRSS");
    for (qint64 pid : descendants())
        total += qMax(ProcessInfo::statusKiB(pid, "VmRSS"), qint64(0));
    return total;
}

QList<qint64> ServiceProcess::busyDescendants(int windowMs) const
{
    // Snapshots each descendant's threads before the wait and compares them with a fresh read
    // after it.
    QHash<qint64, QHash<qint64, ProcessInfo::ThreadRun>> before;
    for (qint64 pid : descendants())
        before.insert(pid, ProcessInfo::threadRuns(pid));
    // Processes events during the window.
    QTest::qWait(windowMs);
    QList<qint64> busy;
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (ProcessInfo::spinsBetween(it.value(), ProcessInfo::threadRuns(it.key())))
            busy << it.key();
    }
    return busy;
}

QStringList ServiceProcess::strayFiles() const
{
    // The guard's key files, of its segment and of its semaphore (see GuardObjects).
    return tempFiles().filter(QRegularExpression(QStringLiteral("^(?!qipc_)")));
}

QStringList ServiceProcess::filesLeft(bool guarded) const
{
    QStringList left = tempFiles();
    if (!guarded) {
        qWarning("the service ran without a guard: its System V key was taken");
        // Only the guard's key files are taken out; anything else left over stays in the list.
        for (const QString &file : guardFiles())
            left.removeOne(file);
    }
    return left;
}

bool ServiceProcess::setUpInProcess(const QString &tempDir)
{
    // QDir::tempPath() reads TMPDIR, and canonicalPath() is empty for a missing directory, so a
    // missing or mistyped directory returns false.
    qputenv("TMPDIR", QFile::encodeName(tempDir));
    return QDir::tempPath() == QDir(tempDir).canonicalPath();
}

QStringList ServiceProcess::inProcessJobFiles()
{
    // Matches names beginning with this test application's name and a dot.
    return QDir::temp().entryList({QCoreApplication::applicationName() + QStringLiteral(".*")},
                                  QDir::Files);
}

bool ServiceProcess::waitForNoInProcessJobFiles(int timeoutMs)
{
    // Polls the directory, and events keep running between the checks.
    return QTest::qWaitFor(
        [] {
            return inProcessJobFiles().isEmpty();
        },
        timeoutMs);
}
