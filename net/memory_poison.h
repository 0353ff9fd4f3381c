// Marks the unused tail of a buffer as unreadable under AddressSanitizer, so a
// parser that reads past the bytes received so far is caught even though the
// read stays inside the allocation. Compiles to nothing in other builds.
#pragma once

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_ASAN 1
#endif

#ifdef CORVANE_ASAN
#include <sanitizer/asan_interface.h>
#endif

// [data, data + size) may no longer be read or written.
inline void PoisonMemory(const void* data, size_t size) {
#ifdef CORVANE_ASAN
  if (data != nullptr && size > 0) ASAN_POISON_MEMORY_REGION(data, size);
#else
  (void)data;
  (void)size;
#endif
}

// [data, data + size) may be read and written again.
inline void UnpoisonMemory(const void* data, size_t size) {
#ifdef CORVANE_ASAN
  if (data != nullptr && size > 0) ASAN_UNPOISON_MEMORY_REGION(data, size);
#else
  (void)data;
  (void)size;
#endif
}
