#pragma once

class QByteArray;
class QFile;

// The files that hold a job's document between the steps that handle it.
class JobFile
{
public:
    // Opens the file (a temporary file makes itself) and stores the whole document in it, on the
    // disk, ready for a second opener; false if any of it could not be stored.
    static bool write(QFile *file, const QByteArray &document);
};
