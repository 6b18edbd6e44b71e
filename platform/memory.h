// The C library's allocator, tuned for a program that moves its data in
// buffers of up to a few hundred kilobytes.
#pragma once

namespace ostrel::platform {

/// Buffers of up to a megabyte come from the heap rather than a mapping of
/// their own, and the heap keeps a few megabytes free at its top instead of
/// giving them back after every buffer, so that a bulk transfer does not fault
/// its buffers' pages in afresh for each message. Call once, first thing in
/// main. Where the allocator has no such settings it does nothing.
void KeepBufferMemory();

}  // namespace ostrel::platform
