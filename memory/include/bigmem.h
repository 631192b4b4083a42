// Large, long-lived buffers (the index page cache): zeroed memory taken from the system in one
// mapping, aligned to 2 MiB and marked for transparent huge pages where the system offers them.
//
// A buffer of this size is read and written at random places (one cached page here, another
// there); with 4 KiB pages each first touch is a fault and nearly every access a TLB miss, which
// costs more than the work on the page. With huge pages one fault maps 2 MiB. Memory still
// becomes resident only where it is touched, 2 MiB at a time: a caller that hands out its
// buffer from the start onward keeps at most 2 MiB more resident than it uses.
#pragma once
#include <cstddef>

// Zeroed memory of `bytes` bytes, or nullptr when the system has none.
void* BigAlloc(size_t bytes);
// Gives back what BigAlloc(bytes) returned (the same size); nullptr does nothing.
void BigFree(void* p, size_t bytes);
