// malloc, calloc, realloc and the aligned forms, defined in the executable so that every library of the
// process calls these, each handing the work on to glibc's own entry points.
#include "AllocationCounter.h"

#include <execinfo.h>
#include <link.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

// Counts the allocations made between a start and a stop call, split by whether umockdev's preload
// library is on the call stack. The allocating entry points call Count() first, then pass the
// request to glibc. Count() compares stack addresses with the code ranges that
// PrepareAllocationCounting() collected, so that call must come before StartCountingAllocations();
// with no ranges, everything would go to the library total. The totals are atomics shared by all
// threads, while the re-entry guard is per thread.
extern "C"
{
void* __libc_malloc(size_t aSize);
void* __libc_calloc(size_t aCount, size_t aSize);
void* __libc_realloc(void* aBlock, size_t aSize);
void* __libc_memalign(size_t anAlignment, size_t aSize);
void __libc_free(void* aBlock);
}

namespace
{
std::atomic<bool> theCounting{false};
std::atomic<std::uint64_t> theLibraryCount{0};
std::atomic<std::uint64_t> thePreloadCount{0};
thread_local bool theInsideCount = false;  // the stack walk may allocate itself

struct CodeRange
{
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};
CodeRange thePreloadCode[4];
int thePreloadRanges = 0;

bool InPreload(void* anAddress)
{
    const auto address = reinterpret_cast<std::uintptr_t>(anAddress);
    for (int i = 0; i < thePreloadRanges; ++i)
    {
        if (address >= thePreloadCode[i].begin && address < thePreloadCode[i].end)
            return true;
    }
    return false;
}

void Count()
{
    if (!theCounting.load(std::memory_order_relaxed) || theInsideCount)
        return;
    // Set before backtrace(), whose own allocations would otherwise re-enter Count() and recurse
    // without end.
    theInsideCount = true;
    void* frames[32];
    const int depth = backtrace(frames, 32);
    bool preload = false;
    // One matching frame at any depth within the 32 is enough, so what libc allocates on the
    // preload's behalf counts as the preload's.
    for (int i = 0; i < depth && !preload; ++i)
        preload = InPreload(frames[i]);
    (preload ? thePreloadCount : theLibraryCount).fetch_add(1, std::memory_order_relaxed);
    theInsideCount = false;
}

int RememberPreloadCode(dl_phdr_info* anObject, size_t, void*)
{
    if (anObject->dlpi_name == nullptr || std::strstr(anObject->dlpi_name, "libumockdev-preload") == nullptr)
        return 0;
    for (int i = 0; i < anObject->dlpi_phnum && thePreloadRanges < 4; ++i)
    {
        const ElfW(Phdr)& segment = anObject->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X))
        {
            // Segment addresses are relative to the load base: base 0x7f0000000000, p_vaddr 0x1000
            // and p_memsz 0x2000 give 0x7f0000001000 up to, but excluding, 0x7f0000003000.
            thePreloadCode[thePreloadRanges].begin = anObject->dlpi_addr + segment.p_vaddr;
            thePreloadCode[thePreloadRanges].end = anObject->dlpi_addr + segment.p_vaddr + segment.p_memsz;
            ++thePreloadRanges;
        }
    }
    return 0;
}
}  // namespace

extern "C"
{
void* malloc(size_t aSize)
{
    Count();
    return __libc_malloc(aSize);
}

void* calloc(size_t aCount, size_t aSize)
{
    Count();
    return __libc_calloc(aCount, aSize);
}

void* realloc(void* aBlock, size_t aSize)
{
    // Counts one per call, even when the block grows in place.
    Count();
    return __libc_realloc(aBlock, aSize);
}

void* memalign(size_t anAlignment, size_t aSize)
{
    Count();
    return __libc_memalign(anAlignment, aSize);
}

void* aligned_alloc(size_t anAlignment, size_t aSize)
{
    Count();
    return __libc_memalign(anAlignment, aSize);
}

int posix_memalign(void** aBlock, size_t anAlignment, size_t aSize)
{
    Count();
    void* block = __libc_memalign(anAlignment, aSize);
    // The error is the return value, and the caller's pointer stays untouched.
    if (block == nullptr)
        return ENOMEM;
    *aBlock = block;
    return 0;
}

void free(void* aBlock)
{
    __libc_free(aBlock);
}
}

namespace hardening
{
void PrepareAllocationCounting()
{
    void* frames[4];
    backtrace(frames, 4);  // loads the unwinder now, not inside a counted allocation
    thePreloadRanges = 0;
    dl_iterate_phdr(RememberPreloadCode, nullptr);
}

void StartCountingAllocations()
{
    // Zeroed before counting is switched on, so no counted allocation is wiped.
    theLibraryCount = 0;
    thePreloadCount = 0;
    theCounting = true;
}

AllocationCounts StopCountingAllocations()
{
    theCounting = false;
    AllocationCounts counts;
    counts.library = theLibraryCount.load();
    counts.preload = thePreloadCount.load();
    return counts;
}
}  // namespace hardening
