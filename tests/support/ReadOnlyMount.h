#pragma once

#include <QString>

// A file or folder made read-only for every process, root included (file permissions do not stop
// root), by mounting it read-only over itself; needs root. Mounted back when this object goes.
class ReadOnlyMount
{
public:
    explicit ReadOnlyMount(const QString &path);
    ~ReadOnlyMount();

    ReadOnlyMount(const ReadOnlyMount &) = delete;
    ReadOnlyMount &operator=(const ReadOnlyMount &) = delete;

    bool isReadOnly() const { return m_readOnly; }

private:
    QString m_path;
    bool m_mounted = false;
    bool m_readOnly = false;
};
