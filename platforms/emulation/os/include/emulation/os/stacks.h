#pragma once

// Task stacks, carved from an arena in the board's RAM range: nominal size
// times a factor (firmware sizes are far below what the host's C library
// needs), at least 64 KiB, with a guard page below and a fill pattern for
// measuring the use.

#include <stddef.h>
#include <stdint.h>

namespace emu
{
namespace stacks
{
struct Stack {
	void *base{nullptr}; // lowest usable address
	size_t size{0};
};

constexpr uintptr_t kArenaBase = 0x20000000u;
constexpr size_t kArenaSize = 256u * 1024u * 1024u;

// Real bytes per nominal byte.
size_t factor();
Stack allocate(size_t nominal);
void release(const Stack &s);
// Bytes of the stack that were written, counted from its top.
size_t used(const Stack &s);
// True when the arena sits at its fixed address.
bool arena_fixed();
} // namespace stacks
} // namespace emu
