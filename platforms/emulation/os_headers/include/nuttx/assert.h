#pragma once

// Assertions of the operating system: a failed one enters the crash path
// (the board's crash hook with the file and line, then a reset).

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((noreturn)) void _assert(const char *filename, int linenum);

#ifdef __cplusplus
}
#endif

#define PANIC() _assert(__FILE__, __LINE__)
#define ASSERT(f) do { if (!(f)) { _assert(__FILE__, __LINE__); } } while (0)
#define DEBUGASSERT(f) ASSERT(f)
