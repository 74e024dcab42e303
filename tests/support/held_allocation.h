// Holds a thread inside a library operation: while a HeldAllocation lives, an
// allocation of exactly `size` bytes waits until Release(). Used to keep a
// store's lock taken, since global operations allocate their copies under it.
#ifndef NIMBREL_TESTS_HELD_ALLOCATION_H
#define NIMBREL_TESTS_HELD_ALLOCATION_H

#include <cstddef>

class HeldAllocation {
public:
    explicit HeldAllocation(std::size_t size);
    ~HeldAllocation();
    HeldAllocation(const HeldAllocation&) = delete;
    HeldAllocation& operator=(const HeldAllocation&) = delete;

    // Waits until some thread is held.
    void WaitUntilHeld();
    // Lets the held thread, and any later one, go on.
    void Release();
};

#endif  // NIMBREL_TESTS_HELD_ALLOCATION_H
