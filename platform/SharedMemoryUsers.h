#pragma once

class QSharedMemory;

// Who holds a shared-memory segment. A System V segment outlives a killed process, so an attach
// alone does not prove that anybody else is alive behind it.
class SharedMemoryUsers
{
public:
    // How many processes hold it attached; -1 when the platform cannot tell (there, segments
    // vanish with their last process).
    static int count(const QSharedMemory &memory);
    // Whether the process that made it still runs; false when the platform cannot tell.
    static bool creatorRuns(const QSharedMemory &memory);
};
