#include "printing/PrinterDocument.h"

#include "protocol/JobFile.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QPrinter>
#include <QTemporaryFile>

namespace {

const char kHeader[] = "%PDF-";
const char kEnd[] = "%%EOF";
const char kStartXref[] = "startxref";
const char kXref[] = "xref";
const char kTrailer[] = "trailer";
// "startxref", its offset and "%%EOF" stand within this much of the end.
constexpr qint64 kTailBytes = 1024;
// An object's number, generation and "obj".
constexpr qint64 kObjectHeadBytes = 64;
constexpr qint64 kLineBytes = 256;
// More than a page of the file system, less than any document.
constexpr int kProbeBytes = 64 * 1024;

struct XrefEntry
{
    qint64 offset = 0;
    qint64 number = 0;
    qint64 generation = 0;
};

bool toNumber(const QByteArray &text, qint64 *value)
{
    bool ok = false;
    *value = text.toLongLong(&ok);
    return ok && *value >= 0;
}

// The offset of the cross-reference table that the end of the file names.
bool xrefOffset(QFile &file, qint64 *offset)
{
    const qint64 size = file.size();
    const qint64 from = qMax<qint64>(0, size - kTailBytes);
    if (!file.seek(from))
        return false;
    const QByteArray tail = file.read(size - from).trimmed();
    if (!tail.endsWith(kEnd))
        return false;
    const qsizetype at = tail.lastIndexOf(kStartXref);
    if (at < 0)
        return false;
    QByteArray value = tail.mid(at + qsizetype(qstrlen(kStartXref)));
    value.chop(qsizetype(qstrlen(kEnd)));
    return toNumber(value.trimmed(), offset) && *offset < size;
}

QList<QByteArray> readFields(QFile &file)
{
    return file.readLine(kLineBytes).simplified().split(' ');
}

// The objects in use that the table lists, read from its subsections up to the trailer.
bool readXref(QFile &file, qint64 offset, QList<XrefEntry> *entries)
{
    if (!file.seek(offset) || file.readLine(kLineBytes).trimmed() != kXref)
        return false;
    for (;;) {
        const QList<QByteArray> section = readFields(file);
        if (section.value(0).startsWith(kTrailer))
            return !entries->isEmpty();
        qint64 first = 0;
        qint64 count = 0;
        if (section.size() != 2 || !toNumber(section[0], &first) || !toNumber(section[1], &count))
            return false;
        for (qint64 i = 0; i < count; ++i) {
            const QList<QByteArray> fields = readFields(file);
            XrefEntry entry;
            entry.number = first + i;
            if (fields.size() != 3 || !toNumber(fields[0], &entry.offset) ||
                !toNumber(fields[1], &entry.generation))
                return false;
            if (fields[2] == "n")
                entries->append(entry);
            else if (fields[2] != "f")
                return false;
        }
    }
}

bool objectStartsAt(QFile &file, const XrefEntry &entry)
{
    const QByteArray head =
        QByteArray::number(entry.number) + ' ' + QByteArray::number(entry.generation) + " obj";
    return file.seek(entry.offset) && file.read(kObjectHeadBytes).startsWith(head);
}

} // namespace

PrinterDocument::PrinterDocument() = default;

PrinterDocument::~PrinterDocument() = default;

bool PrinterDocument::attach(QPrinter &printer, QString *reason)
{
    // A job file under the default name, which must not end in ".pdf": that name would turn the
    // printer into Qt's plain PDF writer.
    m_file.reset(JobFile::create());
    if (!m_file->open()) {
        *reason = m_file->errorString();
        return false;
    }
    // The printer writes the file by its name.
    m_file->close();
    printer.setOutputFileName(m_file->fileName());
    return true;
}

bool PrinterDocument::isWhole(QString *reason) const
{
    QFile file(fileName());
    if (file.open(QIODevice::ReadOnly) && isWholePdf(file))
        return true;
    *reason = writeFailure();
    return false;
}

QString PrinterDocument::fileName() const
{
    return m_file ? m_file->fileName() : QString();
}

bool PrinterDocument::isWholePdf(QFile &file)
{
    qint64 offset = 0;
    QList<XrefEntry> entries;
    if (file.read(qstrlen(kHeader)) != kHeader || !xrefOffset(file, &offset) ||
        !readXref(file, offset, &entries))
        return false;
    for (const XrefEntry &entry : std::as_const(entries)) {
        if (!objectStartsAt(file, entry))
            return false;
    }
    return true;
}

QString PrinterDocument::writeFailure() const
{
    // The writes that cut the document short failed in Qt's hands, which keeps their reason to
    // itself; one more write to the same file meets the same cause while it lasts (a full disk).
    QFile probe(fileName());
    if (!probe.open(QIODevice::Append | QIODevice::Unbuffered))
        return probe.errorString();
    if (probe.write(QByteArray(kProbeBytes, '\0')) != kProbeBytes)
        return probe.errorString();
    return QString();
}
