// Linked into the test programs of a ThreadSanitizer build only.
//
// Qt 5 is not built with the sanitizer, and QMutex::lock/unlock, the
// contended paths of its inline locking, QSemaphore and QWaitCondition::wait
// live inside libQt5Core, so the sanitizer cannot see them order anything:
// every access guarded by a QMutex would be reported as a race. These
// definitions stand in front of Qt's own (the program's definition wins over
// the shared library's), call the real function and tell the sanitizer what
// it did, on the object's address as the synchronisation point, the same
// address the inline fast paths use atomically.
#include <QMutex>
#include <QSemaphore>
#include <QWaitCondition>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" {
void __tsan_acquire(void *addr);
void __tsan_release(void *addr);
}

namespace {

template <typename F> F real(const char *name)
{
    void *f = dlsym(RTLD_NEXT, name);
    if (!f) {
        std::fprintf(stderr, "qtsyncannotations: %s not found\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(f);
}

} // namespace

void QBasicMutex::lockInternal() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto f = real<void (*)(QBasicMutex *)>("_ZN11QBasicMutex12lockInternalEv");
    f(this);
    __tsan_acquire(this);
}

bool QBasicMutex::lockInternal(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto f = real<bool (*)(QBasicMutex *, int)>("_ZN11QBasicMutex12lockInternalEi");
    const bool locked = f(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QBasicMutex::unlockInternal() noexcept
{
    static const auto f = real<void (*)(QBasicMutex *)>("_ZN11QBasicMutex14unlockInternalEv");
    __tsan_release(this);
    f(this);
}

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto f = real<void (*)(QMutex *)>("_ZN6QMutex4lockEv");
    f(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto f = real<bool (*)(QMutex *, int)>("_ZN6QMutex7tryLockEi");
    const bool locked = f(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QMutex::unlock() noexcept
{
    static const auto f = real<void (*)(QMutex *)>("_ZN6QMutex6unlockEv");
    __tsan_release(this);
    f(this);
}

// Every semaphore operation runs under the semaphore's own mutex inside Qt,
// so each one orders like a lock and unlock: a thread that reads the count
// (available(), or a permit taken to say it has ended) sees what the thread
// that changed it did before.
void QSemaphore::acquire(int n)
{
    static const auto f = real<void (*)(QSemaphore *, int)>("_ZN10QSemaphore7acquireEi");
    __tsan_release(this);
    f(this, n);
    __tsan_acquire(this);
}

bool QSemaphore::tryAcquire(int n)
{
    static const auto f = real<bool (*)(QSemaphore *, int)>("_ZN10QSemaphore10tryAcquireEi");
    __tsan_release(this);
    const bool got = f(this, n);
    __tsan_acquire(this);
    return got;
}

bool QSemaphore::tryAcquire(int n, int timeout)
{
    static const auto f = real<bool (*)(QSemaphore *, int, int)>("_ZN10QSemaphore10tryAcquireEii");
    __tsan_release(this);
    const bool got = f(this, n, timeout);
    __tsan_acquire(this);
    return got;
}

void QSemaphore::release(int n)
{
    static const auto f = real<void (*)(QSemaphore *, int)>("_ZN10QSemaphore7releaseEi");
    __tsan_release(this);
    f(this, n);
    __tsan_acquire(this);
}

int QSemaphore::available() const
{
    static const auto f = real<int (*)(const QSemaphore *)>("_ZNK10QSemaphore9availableEv");
    __tsan_release(const_cast<QSemaphore *>(this));
    const int n = f(this);
    __tsan_acquire(const_cast<QSemaphore *>(this));
    return n;
}

// The wait gives the mutex up and takes it again inside Qt.
bool QWaitCondition::wait(QMutex *lockedMutex, QDeadlineTimer deadline)
{
    static const auto f = real<bool (*)(QWaitCondition *, QMutex *, QDeadlineTimer)>(
        "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    __tsan_release(lockedMutex);
    const bool woken = f(this, lockedMutex, deadline);
    __tsan_acquire(lockedMutex);
    return woken;
}

bool QWaitCondition::wait(QMutex *lockedMutex, unsigned long time)
{
    static const auto f = real<bool (*)(QWaitCondition *, QMutex *, unsigned long)>(
        "_ZN14QWaitCondition4waitEP6QMutexm");
    __tsan_release(lockedMutex);
    const bool woken = f(this, lockedMutex, time);
    __tsan_acquire(lockedMutex);
    return woken;
}
