// Per-task environment: a task starts with a copy of its creator's; threads
// share their task's. Outside any task the host's environment answers.
#include <emulation/os/tcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace emu;

namespace
{
bool valid_name(const char *name)
{
	// Entries are stored as NAME=value, so an '=' inside the name would make the split ambiguous.
	return name && name[0] != '\0' && !strchr(name, '=');
}

// Index of NAME in the group's environment, or -1. Environment lock held.
int find(Group &g, const char *name)
{
	size_t n = strlen(name);

	for (size_t i = 0; i < g.env.size(); i++) {
		const char *e = g.env[i].get();

		// The '=' test rejects longer names with the same prefix: a search for PA must not match
		// PATH=/bin.
		if (strncmp(e, name, n) == 0 && e[n] == '=') {
			return (int)i;
		}
	}

	return -1;
}
} // namespace

extern "C" {

int __real_setenv(const char *name, const char *value, int overwrite);
int __real_unsetenv(const char *name);
int __real_clearenv(void);

char *__wrap_getenv(const char *name)
{
	// The shared pointer keeps the group, and with it the lock, alive for the whole call.
	std::shared_ptr<Group> g = current_group();

	if (!g) {
		return __real_getenv(name);
	}

	if (!valid_name(name)) {
		return nullptr;
	}

	HostLock l(g->env_lock);
	int i = find(*g, name);
	// The result points into the stored string, just past the '=' (offset 5 for HOME=/x). It stays
	// valid until the variable is overwritten, unset or cleared.
	return i < 0 ? nullptr : g->env[(size_t)i].get() + strlen(name) + 1;
}

int __wrap_setenv(const char *name, const char *value, int overwrite)
{
	std::shared_ptr<Group> g = current_group();

	if (!g) {
		return __real_setenv(name, value, overwrite);
	}

	if (!valid_name(name) || !value) {
		errno = EINVAL;
		return -1;
	}

	HostLock l(g->env_lock);
	int i = find(*g, name);

	// Keeping the existing value counts as success.
	if (i >= 0 && !overwrite) {
		return 0;
	}

	size_t nl = strlen(name);
	size_t vl = strlen(value);
	// The two extra bytes hold the '=' and the terminator: A=bc takes 1 + 2 + 2 = 5.
	std::unique_ptr<char[]> e(new char[nl + vl + 2]);
	memcpy(e.get(), name, nl);
	e[nl] = '=';
	memcpy(e.get() + nl + 1, value, vl + 1);

	if (i >= 0) {
		g->env[(size_t)i] = std::move(e);

	} else {
		g->env.push_back(std::move(e));
	}

	return 0;
}

int __wrap_unsetenv(const char *name)
{
	std::shared_ptr<Group> g = current_group();

	if (!g) {
		return __real_unsetenv(name);
	}

	if (!valid_name(name)) {
		errno = EINVAL;
		return -1;
	}

	HostLock l(g->env_lock);
	int i = find(*g, name);

	// Unsetting a variable that does not exist succeeds too.
	if (i >= 0) {
		g->env.erase(g->env.begin() + i);
	}

	return 0;
}

int __wrap_clearenv(void)
{
	std::shared_ptr<Group> g = current_group();

	if (!g) {
		return __real_clearenv();
	}

	HostLock l(g->env_lock);
	g->env.clear();
	return 0;
}

} // extern "C"
