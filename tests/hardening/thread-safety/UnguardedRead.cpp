// Must not compile under the library's thread-safety flags: a member guarded by a lock of the library
// (Locks.h) is read without that lock. Built with NORVIA_TAKE_LOCK the same read happens under the lock
// and must compile, so that the failure is the analysis' and nothing else's.
#include "HiddevNode.h"
#include "Locks.h"
#include "UsbUps.h"

class Counter
{
public:
    int Read() REQUIRES(!theMutex)
    {
#ifdef NORVIA_TAKE_LOCK
        MutexLock lock(theMutex);
#endif
        return theCount;
    }

private:
    Mutex theMutex;
    int theCount GUARDED_BY(theMutex) = 0;
};

int main()
{
    Counter counter;
    return counter.Read();
}
