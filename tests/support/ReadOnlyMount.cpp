/*
 * Makes a path read-only inside a private mount namespace by bind-mounting it onto itself and
 * remounting that bind read-only, and undoes the bind when the object goes.
 */
#include "ReadOnlyMount.h"

#include "MountNamespace.h"

#include <QProcess>
#include <QStringList>

namespace {

bool run(const QString &program, const QStringList &arguments)
{
    return QProcess::execute(program, arguments) == 0;
}

} // namespace

ReadOnlyMount::ReadOnlyMount(const QString &path) : m_path(path)
{
    // m_mounted records the bind alone, so the destructor unmounts it even when the read-only
    // remount fails.
    m_mounted = MountNamespace::enter() &&
                run(QStringLiteral("mount"), {QStringLiteral("--bind"), path, path});
    // A bind mount takes the read-only flag only when mounted again.
    m_readOnly = m_mounted && run(QStringLiteral("mount"),
                                  {QStringLiteral("-o"), QStringLiteral("remount,bind,ro"), path});
}

ReadOnlyMount::~ReadOnlyMount()
{
    // A mount that will not unmount is detached lazily instead.
    if (m_mounted && !run(QStringLiteral("umount"), {m_path}))
        run(QStringLiteral("umount"), {QStringLiteral("-l"), m_path});
}
