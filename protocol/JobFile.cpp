#include "protocol/JobFile.h"

#include <QByteArray>
#include <QFile>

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
