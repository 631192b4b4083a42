// Signal-safe printing: SignalPrintf formats without stdio or the heap, so that it may be called
// from the transport's signal handlers as well as from the user level.
#pragma once

// Formats into a 128-byte buffer that is written to descriptor 2 whenever it fills and at the
// end (partial writes and EINTR are retried). Every message starts with "\n=" and gets no newline
// at its end. Conversions: %d, %u, %x / %X (always 8 hex digits), %s (null prints nothing), %c
// and %%; digits, '.', '-' and blanks after '%' are skipped; length modifiers are not recognised
// and any other conversion letter prints nothing.
void SignalPrintf(const char* format, ...);

// As SignalPrintf, into descriptor fd without the leading "\n=" (the statistics lines that the
// transport prints to standard output from its handlers).
void SignalWritef(int fd, const char* format, ...);
