#pragma once

class QSharedMemory;

// How many processes hold a shared-memory segment attached. A System V segment outlives a killed
// process, so an attach alone does not prove that anybody else is alive behind it.
class SharedMemoryUsers
{
public:
    // -1 when the platform cannot tell (there, segments vanish with their last process).
    static int count(const QSharedMemory &memory);
};
