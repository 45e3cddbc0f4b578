/*
 * Keeps the current application table in one atomic pointer and finds entries by walking it up to
 * the entry whose name is null.
 */
#include <emulation/os/builtins.h>

#include <atomic>
#include <cstring>

namespace emu
{
namespace
{
std::atomic<const builtin_s *> g_table{nullptr};
}

const builtin_s *builtin_table()
{
	return g_table.load();
}

void set_builtin_table(const builtin_s *table)
{
	g_table = table;
}

const builtin_s *find_builtin(const char *name)
{
	for (const builtin_s *b = builtin_table(); b && b->name; b++) {
		if (!strcmp(b->name, name)) {
			return b;
		}
	}

	return nullptr;
}
} // namespace emu
