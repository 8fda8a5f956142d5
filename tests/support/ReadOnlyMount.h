#pragma once

#include <QString>

// A file or folder made read-only, root included (file permissions do not stop root), by mounting
// it read-only over itself in the test's own mount namespace (see MountNamespace): only the
// processes started after the test entered it see the mount. Needs root; mounted back when this
// object goes, and gone with the test however it ends.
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
