#include "protocol/JobFile.h"

#include <QByteArray>
#include <QFile>

bool JobFile::write(QFile *file, const QByteArray &document)
{
    if (!file->open(QIODevice::ReadWrite))
        return false;
    // A full disk may take part of a write; the next one then tells why.
    for (qint64 written = 0; written < document.size();) {
        const qint64 count = file->write(document.constData() + written, document.size() - written);
        if (count <= 0)
            return false;
        written += count;
    }
    return file->flush() && file->reset();
}
