#include "protocol/JobFile.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QObject>
#include <QTemporaryFile>

namespace {

class FolderCheckedFile : public QTemporaryFile
{
protected:
    bool open(OpenMode mode) override
    {
        if (!JobFile::folderExists()) {
            setErrorString(QObject::tr("the temporary folder does not exist"));
            return false;
        }
        // The default template is taken when the object is made, possibly while the folder was
        // missing, and then names a file at the root of the file system. A template set since
        // stays.
        if (fileTemplate() == m_defaultTemplate)
            setFileTemplate(QTemporaryFile().fileTemplate());
        return QTemporaryFile::open(mode);
    }

private:
    const QString m_defaultTemplate = fileTemplate();
};

} // namespace

QTemporaryFile *JobFile::create()
{
    return new FolderCheckedFile;
}

bool JobFile::folderExists()
{
    // Qt's temporary path is empty when the folder it names does not exist.
    return QFileInfo(QDir::tempPath()).isDir();
}

bool JobFile::write(QFile *file, const QByteArray &document)
{
    return open(file) && append(file, document.constData(), document.size()) && finish(file);
}

bool JobFile::open(QFile *file)
{
    return file->open(QIODevice::ReadWrite);
}

bool JobFile::append(QFile *file, const char *data, qint64 size)
{
    // A full disk may take part of a write; the next one then tells why.
    for (qint64 written = 0; written < size;) {
        const qint64 count = file->write(data + written, size - written);
        if (count <= 0)
            return false;
        written += count;
    }
    return true;
}

bool JobFile::finish(QFile *file)
{
    return file->flush() && file->reset();
}
