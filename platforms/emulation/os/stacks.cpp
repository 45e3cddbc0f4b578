#include <emulation/os/stacks.h>

#include <emulation/os/host.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define EMU_ASAN 1
#endif

namespace emu
{
namespace stacks
{
namespace
{
constexpr uint32_t kPattern = 0xdeadbeefu;
constexpr size_t kMin = 64u * 1024u;

#if defined(__SANITIZE_THREAD__)
extern "C" void _dl_get_tls_static_info(size_t *size, size_t *align);

// The C library puts a thread's static TLS at the top of the stack it is
// given, and the thread sanitizer keeps near 1 MiB of per-thread state there.
size_t tls_size()
{
	static const size_t room = [] {
		size_t size = 0;
		size_t align = 0;
		_dl_get_tls_static_info(&size, &align);
		return size;
	}();
	return room;
}

// What a stack needs beyond the task's own use: the TLS, and room for the
// sanitizer's checks of a given stack.
size_t tls_room()
{
	return tls_size() + 256u * 1024u;
}
#else
size_t tls_size()
{
	return 0;
}

size_t tls_room()
{
	return 0;
}
#endif

HostMutex &g_lock = *new HostMutex(false);
uint8_t *g_arena = nullptr;
bool g_fixed = false;
std::map<size_t, size_t> &g_free = *new std::map<size_t, size_t>(); // offset -> size

size_t page()
{
	return (size_t)sysconf(_SC_PAGESIZE);
}

void init_locked()
{
	if (g_arena) {
		return;
	}

	void *p = mmap((void *)kArenaBase, kArenaSize, PROT_NONE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);

	if (p == (void *)kArenaBase) {
		g_fixed = true;

	} else {
		if (p != MAP_FAILED) {
			munmap(p, kArenaSize);
		}

		// The fixed range is taken: any place below 4 GiB keeps addresses 32-bit.
		p = mmap(nullptr, kArenaSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_32BIT, -1, 0);

		if (p == MAP_FAILED) {
			emu_fatal("emulation: cannot reserve the stack arena: %s", strerror(errno));
		}

		emu_log("emulation: stack arena not at 0x%08x, using %p", (unsigned)kArenaBase, p);
	}

	g_arena = (uint8_t *)p;
	g_free[0] = kArenaSize;
}

// The stack may be another thread's, in use: the scan reads it while that
// thread writes, on purpose, and the sanitizers are not to look.
__attribute__((no_sanitize("address", "thread"))) size_t scan(const uint32_t *w, size_t words)
{
	size_t i = 0;

	while (i < words && w[i] == kPattern) {
		i++;
	}

	return i;
}
} // namespace

size_t factor()
{
	// The sanitizers' instrumented frames are several times larger.
#if defined(EMU_ASAN) || defined(__SANITIZE_THREAD__)
	return 64;
#else
	return 16;
#endif
}

bool arena_fixed()
{
	HostLock l(g_lock);
	init_locked();
	return g_fixed;
}

Stack allocate(size_t nominal)
{
	size_t pg = page();
	size_t want = nominal * factor();

	if (want < kMin) {
		want = kMin;
	}

	want += tls_room();

	want = (want + pg - 1) / pg * pg;
	size_t total = want + pg; // guard page below
	HostLock l(g_lock);
	init_locked();

	for (auto it = g_free.begin(); it != g_free.end(); ++it) {
		if (it->second >= total) {
			size_t off = it->first;
			size_t rest = it->second - total;
			g_free.erase(it);

			if (rest) {
				g_free[off + total] = rest;
			}

			uint8_t *base = g_arena + off + pg;

			if (mprotect(base, want, PROT_READ | PROT_WRITE) != 0) {
				emu_fatal("emulation: stack mprotect failed: %s", strerror(errno));
			}

#if defined(EMU_ASAN)
			__asan_unpoison_memory_region(base, want);
#endif
			uint32_t *w = (uint32_t *)base;

			for (size_t i = 0; i < want / 4; i++) {
				w[i] = kPattern;
			}

			return Stack{base, want};
		}
	}

	emu_fatal("emulation: stack arena exhausted (%zu bytes asked)", total);
}

void release(const Stack &s)
{
	if (!s.base) {
		return;
	}

	size_t pg = page();
	HostLock l(g_lock);
	uint8_t *start = (uint8_t *)s.base - pg;
	size_t off = (size_t)(start - g_arena);
	size_t size = s.size + pg;
	mprotect(s.base, s.size, PROT_NONE);
	madvise(s.base, s.size, MADV_DONTNEED);
	auto next = g_free.lower_bound(off);

	if (next != g_free.end() && next->first == off + size) {
		size += next->second;
		g_free.erase(next);
	}

	auto prev = g_free.lower_bound(off);

	if (prev != g_free.begin()) {
		--prev;

		if (prev->first + prev->second == off) {
			prev->second += size;
			return;
		}
	}

	g_free[off] = size;
}

size_t used(const Stack &s)
{
	if (!s.base) {
		return 0;
	}

	size_t untouched = scan((const uint32_t *)s.base, s.size / 4) * 4;
	size_t written = s.size - untouched;
	// The TLS at the top is not the task's stack.
	return written > tls_size() ? written - tls_size() : 0;
}

} // namespace stacks
} // namespace emu
