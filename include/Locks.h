// The library's locks: a mutex, its scoped lock and a condition, annotated for Clang's thread-safety
// analysis (-Wthread-safety), which then checks at compile time that every member marked GUARDED_BY
// is read and written only with its lock held, that a function marked REQUIRES is called only with
// the lock, and that one marked EXCLUDES (or REQUIRES(!lock)) is never called with it. Neither
// libstdc++'s locks nor Poco's carry these annotations, so every lock of the library is one of these.
// Other compilers see plain std::mutex and std::condition_variable underneath.
#ifndef NORVIA_LOCKS_H
#define NORVIA_LOCKS_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define NORVIA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NORVIA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) NORVIA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY NORVIA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) NORVIA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) NORVIA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) NORVIA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) NORVIA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) NORVIA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) NORVIA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) NORVIA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NORVIA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) NORVIA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) NORVIA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS NORVIA_THREAD_ANNOTATION(no_thread_safety_analysis)

class Condition;

// Not recursive: taking it twice on one thread deadlocks, and the analysis rejects the code that would.
class CAPABILITY("mutex") Mutex
{
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() { theMutex.lock(); }
    void Unlock() RELEASE() { theMutex.unlock(); }

    // For the negative capability "!lock" (REQUIRES(!aLock)): the analysis' way to say "not held".
    const Mutex& operator!() const { return *this; }

private:
    friend class Condition;
    std::mutex theMutex;
};

// Holds the mutex from construction to destruction.
class SCOPED_CAPABILITY MutexLock
{
public:
    explicit MutexLock(Mutex& aMutex) ACQUIRE(aMutex) : theMutex(aMutex) { theMutex.Lock(); }
    ~MutexLock() RELEASE() { theMutex.Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& theMutex;
};

// A condition over a Mutex: each wait lets the mutex go while it waits and holds it again on return,
// so that, as the analysis sees it, the mutex is held throughout. Callers loop on their own test.
class Condition
{
public:
    void Wait(Mutex& aMutex) REQUIRES(aMutex)
    {
        std::unique_lock<std::mutex> held(aMutex.theMutex, std::adopt_lock);
        theCondition.wait(held);
        held.release();  // still held, by the caller
    }
    // False once aDeadline has passed.
    bool WaitUntil(Mutex& aMutex, std::chrono::steady_clock::time_point aDeadline) REQUIRES(aMutex)
    {
        std::unique_lock<std::mutex> held(aMutex.theMutex, std::adopt_lock);
        const bool woken = theCondition.wait_until(held, aDeadline) == std::cv_status::no_timeout;
        held.release();
        return woken;
    }
    void NotifyAll() { theCondition.notify_all(); }

private:
    std::condition_variable theCondition;
};

#endif
