#pragma once

#include <QtGlobal>

class QByteArray;
class QFile;
class QTemporaryFile;

// The files that hold a job's document between the steps that handle it.
class JobFile
{
public:
    // Every job file is made here: a new temporary file in the system temporary folder, not yet
    // opened, without a parent, removed when it is deleted. While that folder does not exist,
    // opening it fails and says so, instead of putting the file somewhere else.
    static QTemporaryFile *create();
    // Whether the system temporary folder exists. Where it does not, Qt would put the files it
    // keeps there at the root of the file system.
    static bool folderExists();

    // Opens the file (a temporary file makes itself) and stores the whole document in it, on the
    // disk, ready for a second opener; false if any of it could not be stored.
    static bool write(QFile *file, const QByteArray &document);

    // The same in steps, for a document that arrives in parts: open, append each part, finish.
    // Each is false if the file could not take it; the file's error string then tells why.
    static bool open(QFile *file);
    static bool append(QFile *file, const char *data, qint64 size);
    // Puts everything on the disk and rewinds the file for a second opener.
    static bool finish(QFile *file);
};
