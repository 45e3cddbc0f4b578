// procfs (the task list) and binfs (one entry per builtin command).
#include <emulation/vfs/fs.h>

#include <emulation/os/builtins.h>
#include <emulation/os/kernel.h>
#include <emulation/os/stacks.h>
#include <emulation/os/tcb.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nuttx/sched.h>
#include <sched.h>

namespace emu
{
namespace vfs
{
namespace
{
// A read-only snapshot of generated text.
class TextFile : public OpenFile
{
public:
	explicit TextFile(std::string text) : OpenFile(O_RDONLY), _text(std::move(text)) {}

	ssize_t read(void *buf, size_t n) override
	{
		HostLock l(_lock);

		// A seek may leave the position past the end; testing for that first also keeps the
		// subtraction below from wrapping around.
		if (_pos >= _text.size()) {
			return 0;
		}

		size_t got = std::min(n, _text.size() - _pos);
		memcpy(buf, _text.data() + _pos, got);
		_pos += got;
		return (ssize_t)got;
	}

	off_t seek(off_t off, int whence) override
	{
		HostLock l(_lock);
		// A whence other than SEEK_SET and SEEK_CUR counts from the end: with 20 bytes of text, an
		// offset of -5 then gives 15.
		off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? (off_t)_pos : (off_t)_text.size();

		if (base + off < 0) {
			return -EINVAL;
		}

		_pos = (size_t)(base + off);
		return (off_t)_pos;
	}

	int fstat(struct stat *st) override
	{
		*st = {};
		st->st_mode = S_IFREG | 0444;
		st->st_size = (off_t)_text.size();
		return 0;
	}

private:
	HostMutex _lock;
	std::string _text;
	size_t _pos{0};
};

const char *state_name(int s)
{
	switch (s) {
	case TSTATE_TASK_PENDING: return "Pending";

	case TSTATE_TASK_READYTORUN: return "Ready";

	case TSTATE_TASK_RUNNING: return "Running";

	case TSTATE_TASK_INACTIVE: return "Inactive";

	case TSTATE_WAIT_SEM: return "Waiting,Semaphore";

	case TSTATE_WAIT_SIG: return "Waiting,Signal";

	default: return "Invalid";
	}
}

const char *type_name(int t)
{
	switch (t) {
	case TCB_FLAG_TTYPE_PTHREAD: return "pthread";

	case TCB_FLAG_TTYPE_KERNEL: return "Kernel thread";

	default: return "Task";
	}
}

const char *policy_name(int p)
{
	switch (p) {
	case SCHED_FIFO: return "SCHED_FIFO";

	case SCHED_RR: return "SCHED_RR";

	default: return "SCHED_OTHER";
	}
}

bool parse_pid(const std::string &s, pid_t *pid)
{
	// Nine digits at most keep the value within 999999999, so atoi() cannot overflow. Signs and
	// blanks fail the digit test below.
	if (s.empty() || s.size() > 9) {
		return false;
	}

	for (char c : s) {
		if (c < '0' || c > '9') {
			return false;
		}
	}

	*pid = (pid_t)atoi(s.c_str());
	return true;
}

// Carries the wanted pid in, and the text and the outcome back, through the one void pointer that
// nxsched_foreach() hands to its callback.
struct StatusArgs {
	pid_t pid;
	std::string *out;
	bool found;
};

// The empty path is the root; below it lie uptime and a directory per task that holds status. The
// text is built in full at open, so an open file keeps the values of that moment.
class ProcFs : public FileSystem
{
public:
	int open(const std::string &rel, int flags, mode_t, std::shared_ptr<OpenFile> *out) override
	{
		if ((flags & O_ACCMODE) != O_RDONLY) {
			return -EACCES;
		}

		std::string text;
		int e = content(rel, &text);

		if (e < 0) {
			return e;
		}

		*out = std::make_shared<TextFile>(std::move(text));
		return 0;
	}

	int stat(const std::string &rel, struct stat *st) override
	{
		*st = {};
		pid_t pid;

		// The order matters: pid is read only after parse_pid() has set it. A number without a
		// live task falls through to content(), which answers ENOENT.
		if (rel.empty() || (parse_pid(rel, &pid) && nxsched_get_tcb(pid))) {
			st->st_mode = S_IFDIR | 0555;
			return 0;
		}

		std::string text;
		int e = content(rel, &text);

		if (e < 0) {
			return e;
		}

		st->st_mode = S_IFREG | 0444;
		// This is the length of the text as built just now; a later open builds it again and may
		// get another length.
		st->st_size = (off_t)text.size();
		return 0;
	}

	int list(const std::string &rel, std::vector<tav_dirent_s> *out) override
	{
		auto add = [out](const char *name, uint8_t type) {
			tav_dirent_s d{};
			d.d_type = type;
			// The record starts zeroed, so leaving its last byte alone keeps the name terminated
			// even when it is cut.
			strncpy(d.d_name, name, sizeof(d.d_name) - 1);
			out->push_back(d);
		};

		if (rel.empty()) {
			std::vector<pid_t> pids;
			// Only pids are copied during the walk and no TCB pointer is kept, so a task that ends
			// afterwards leaves just a stale number in the listing.
			nxsched_foreach([](tcb_s * t, void *arg) {
				((std::vector<pid_t> *)arg)->push_back(t->pid);
			}, &pids);

			for (pid_t p : pids) {
				char name[16];
				snprintf(name, sizeof(name), "%d", (int)p);
				add(name, TAV_DTYPE_DIRECTORY);
			}

			add("uptime", TAV_DTYPE_FILE);
			return 0;
		}

		pid_t pid;

		if (parse_pid(rel, &pid) && nxsched_get_tcb(pid)) {
			add("status", TAV_DTYPE_FILE);
			return 0;
		}

		return -ENOTDIR;
	}

private:
	// Both open() and stat() get their text here, so they agree on which files exist. Directories
	// and unknown paths give ENOENT.
	int content(const std::string &rel, std::string *out)
	{
		if (rel == "uptime") {
			char buf[32];
			uint64_t us = kernel::now_us();
			// The fraction is cut, not rounded: 12345678 us gives 12 seconds and 34 hundredths.
			snprintf(buf, sizeof(buf), "%10llu.%02u\n", (unsigned long long)(us / 1000000u),
				 (unsigned)((us / 10000u) % 100u));
			*out = buf;
			return 0;
		}

		size_t slash = rel.find('/');

		// Only the first slash splits the path, so "12/status/x" leaves "status/x" and is refused.
		if (slash == std::string::npos || rel.substr(slash + 1) != "status") {
			return -ENOENT;
		}

		pid_t pid;

		if (!parse_pid(rel.substr(0, slash), &pid)) {
			return -ENOENT;
		}

		// The found flag stays false when the walk meets no task with this pid, and that becomes
		// ENOENT at the end.
		StatusArgs a{pid, out, false};
		nxsched_foreach([](tcb_s * t, void *arg) {
			StatusArgs *s = (StatusArgs *)arg;

			if (t->pid != s->pid) {
				return;
			}

			char buf[320];
			snprintf(buf, sizeof(buf),
				 "Name:       %s\nType:       %s\nGroup:      %d\nState:      %s\nPriority:   %d\n"
				 "Scheduler:  %s\nStack:      %zu\nStack used: %zu\n",
				 t->name, type_name(t->ttype), (int)t->group_pid, state_name(tasks::state_of(t)), (int)t->sched_priority,
				 policy_name(t->policy), t->adj_stack_size, up_check_tcbstack(t) / stacks::factor());
			*s->out = buf;
			s->found = true;
		}, &a);
		return a.found ? 0 : -ENOENT;
	}
};

// Shows the builtin table as names without content: entries can be listed and examined, but
// opening an existing one gives EACCES and an unknown one ENOENT.
class BinFs : public FileSystem
{
public:
	int open(const std::string &rel, int, mode_t, std::shared_ptr<OpenFile> *) override
	{
		return find(rel) ? -EACCES : -ENOENT;
	}

	int stat(const std::string &rel, struct stat *st) override
	{
		*st = {};

		if (rel.empty()) {
			st->st_mode = S_IFDIR | 0555;
			return 0;
		}

		if (!find(rel)) {
			return -ENOENT;
		}

		st->st_mode = S_IFREG | 0555;
		return 0;
	}

	int list(const std::string &rel, std::vector<tav_dirent_s> *out) override
	{
		if (!rel.empty()) {
			return find(rel) ? -ENOTDIR : -ENOENT;
		}

		// The table ends at the entry whose name is null; a null table counts as empty.
		for (const builtin_s *b = builtin_table(); b && b->name; b++) {
			tav_dirent_s d{};
			d.d_type = TAV_DTYPE_FILE;
			strncpy(d.d_name, b->name, sizeof(d.d_name) - 1);
			out->push_back(d);
		}

		return 0;
	}

private:
	static const builtin_s *find(const std::string &name)
	{
		for (const builtin_s *b = builtin_table(); b && b->name; b++) {
			if (name == b->name) {
				return b;
			}
		}

		return nullptr;
	}
};
} // namespace

std::shared_ptr<FileSystem> procfs()
{
	return std::make_shared<ProcFs>();
}

std::shared_ptr<FileSystem> binfs()
{
	return std::make_shared<BinFs>();
}

} // namespace vfs
} // namespace emu
