// Counts heap allocations in this process by interposing malloc and its kin (AllocationCounter.cpp).
// operator new, std::string and Poco all end in malloc, so each allocation is counted once.
//
// Counting is off until Start() and after Stop(). An allocation whose call stack passes through
// umockdev's preload library (the client side of the emulated node, not the library under test) is
// counted apart from the others.
#ifndef NORVIA_HARDENING_ALLOCATION_COUNTER_H
#define NORVIA_HARDENING_ALLOCATION_COUNTER_H

#include <cstdint>

namespace hardening
{
struct AllocationCounts
{
    std::uint64_t library = 0;   // every allocation but the preload's
    std::uint64_t preload = 0;   // made inside umockdev's preload
};

// Call once before counting: finds the preload's code in memory and readies the stack walker.
void PrepareAllocationCounting();
void StartCountingAllocations();
AllocationCounts StopCountingAllocations();
}  // namespace hardening

#endif
