// Read buffers shared by the connections of one thread.
//
// A connection that waits for bytes holds no buffer of its own: its reads
// land in its thread's scratch buffer. The rule that makes this safe: what a
// read put there is used up or copied before the reader next suspends (any
// co_await). Another connection's read on the same thread overwrites it, and
// a reader resumed on another thread sees that thread's buffer.
#pragma once

#include <array>
#include <cstddef>

namespace ostrel::netio {

/// The calling thread's scratch buffer of `N` bytes for the reads of `Tag`
/// (a type naming the use, so that each use has a buffer of its own size).
template <class Tag, std::size_t N>
std::array<char, N>& ThreadScratch() {
  thread_local std::array<char, N> buffer;
  return buffer;
}

}  // namespace ostrel::netio
