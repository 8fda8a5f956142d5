#pragma once

// Mounts that a test makes go with it however it ends (a crash, a kill): they are made in a mount
// namespace of the test's main thread, which the processes it starts afterwards share, and which
// goes once they are all gone. Whatever is mounted there stays out of the namespace the test came
// from; processes started before the test entered it do not see those mounts either.
class MountNamespace
{
public:
    // Enters it, once, from the test's main thread (needs root); true when the test is in it.
    static bool enter();
};
