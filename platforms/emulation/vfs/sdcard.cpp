#include <emulation/vfs/sdcard.h>

#include <emulation/vfs/hostfs.h>

#include <emulation/os/host.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nuttx/fs/fs.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace emu
{
namespace sd
{
namespace
{
constexpr uint64_t kBlock = 4096;

struct Card {
	State state{State::Absent};
	uint64_t capacity{0};
	uint64_t used{0};
	std::string dir;
	int eio{0};
	int short_writes{0};
	bool enospc_armed{false};
	uint64_t enospc_budget{0};
	bool slot_fails{false};  // binding the slot fails (injected)
	bool cut_armed{false};   // a power cut waits for its write
	unsigned cut_skip{0};    // whole writes before it
	uint64_t cut_bytes{0};   // what the cut write still stores
	bool cut_now{false};     // the write just made was cut: the power goes
	bool unpowered{false};   // after a cut: nothing reaches the card
};

void (*g_cut_hook)() = nullptr;

HostMutex &g_lock = *new HostMutex(false);
Card &g_card = *new Card();

// The directories of a tree below the card's root, found breadth first
// without recursion. Each is reached again from the root by its chain of
// names, with at most three descriptors open at once: neither the depth nor
// the length of a path is bounded by the task's stack, the descriptor table
// or the host's path limit. The root itself has index 0.
class TreeWalk
{
public:
	explicit TreeWalk(int root) : _root(root) { _dirs.push_back(Dir{NONE, std::string()}); }

	// Calls visit(dir, name, st) for every entry below the root, a
	// directory's entries after the directory itself; visit returns 0 or
	// -errno. Every entry that can be reached is visited; the first error
	// is returned (and where it happened is kept for the message).
	template<typename Visit>
	int run(Visit visit)
	{
		for (size_t i = 0; i < _dirs.size(); i++) {
			const int dir = open_dir(i);

			if (dir < 0) {
				note(dir, i, nullptr);
				continue;
			}

			const int r = vfs::for_each_entry(dir, [&](int d, const char *name, const struct stat & st) {
				if (S_ISDIR(st.st_mode)) {
					_dirs.push_back(Dir{i, name});
				}

				note(visit(d, name, st), i, name);
			});
			close(dir);
			note(r, i, nullptr);
		}

		return _error;
	}

	// Removes the directories found by run(), the deepest first.
	int remove_dirs()
	{
		for (size_t i = _dirs.size(); i-- > 1;) {
			const int parent = open_dir(_dirs[i].parent);

			if (parent < 0) {
				note(parent, _dirs[i].parent, nullptr);
				continue;
			}

			note(unlinkat(parent, _dirs[i].name.c_str(), AT_REMOVEDIR) < 0 ? -errno : 0, i, nullptr);
			close(parent);
		}

		return _error;
	}

	// The path (below the root) where the first error happened.
	const std::string &error_path() const { return _error_path; }

private:
	static constexpr size_t NONE = static_cast<size_t>(-1);

	struct Dir {
		size_t parent;
		std::string name;
	};

	// Opens directory i (O_PATH) by its names from the root, following no links.
	int open_dir(size_t i) const
	{
		std::vector<const std::string *> names;

		for (size_t k = i; k != 0; k = _dirs[k].parent) {
			names.push_back(&_dirs[k].name);
		}

		int fd = openat(_root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);

		if (fd < 0) {
			return -errno;
		}

		for (size_t k = names.size(); k-- > 0;) {
			const int next = openat(fd, names[k]->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
			const int err = errno;
			close(fd);

			if (next < 0) {
				return -err;
			}

			fd = next;
		}

		return fd;
	}

	std::string path(size_t i, const char *leaf) const
	{
		std::string p = leaf != nullptr ? leaf : "";

		for (size_t k = i; k != 0; k = _dirs[k].parent) {
			p = _dirs[k].name + (p.empty() ? "" : "/") + p;
		}

		return p;
	}

	void note(int r, size_t i, const char *leaf)
	{
		if (r < 0 && _error == 0) {
			_error = r;
			_error_path = path(i, leaf);
		}
	}

	int _root;
	std::vector<Dir> _dirs;
	int _error{0};
	std::string _error_path;
};

// The bytes of the regular files below the root, into *total.
int tree_size(int root, uint64_t *total, std::string *where)
{
	*total = 0;
	TreeWalk walk(root);
	const int r = walk.run([total](int, const char *, const struct stat & st) {
		if (S_ISREG(st.st_mode)) {
			*total += (uint64_t)st.st_size;
		}

		return 0;
	});
	*where = walk.error_path();
	return r;
}

// Removes everything below the root without following links.
int empty_tree(int root, std::string *where)
{
	TreeWalk walk(root);
	walk.run([](int d, const char *name, const struct stat & st) {
		if (S_ISDIR(st.st_mode)) {
			return 0;
		}

		return unlinkat(d, name, 0) < 0 ? -errno : 0;
	});
	const int r = walk.remove_dirs();
	*where = walk.error_path();
	return r;
}

class SdFs : public vfs::HostDirFs
{
public:
	// Files with more than one name are refused: the card is a directory of
	// the host, and another name could lie outside the instance.
	SdFs(int root, bool readonly) : HostDirFs(root, readonly, true) {}

	ssize_t before_write(size_t n) override
	{
		HostLock l(g_lock);

		if (g_card.state == State::Full) {
			return -ENOSPC;
		}

		uint64_t room = g_card.capacity > g_card.used ? g_card.capacity - g_card.used : 0;

		if (g_card.enospc_armed) {
			room = room < g_card.enospc_budget ? room : g_card.enospc_budget;
		}

		if (room == 0) {
			return -ENOSPC;
		}

		size_t allowed = n < room ? n : (size_t)room;

		if (g_card.short_writes > 0 && allowed > 1) {
			g_card.short_writes--;
			allowed /= 2;
		}

		if (g_card.enospc_armed) {
			g_card.enospc_budget -= allowed;
		}

		if (g_card.cut_armed) {
			if (g_card.cut_skip > 0) {
				g_card.cut_skip--;

			} else {
				allowed = allowed < g_card.cut_bytes ? allowed : (size_t)g_card.cut_bytes;
				g_card.cut_armed = false;
				g_card.cut_now = true;
			}
		}

		return (ssize_t)allowed;
	}

	void after_write() override
	{
		void (*hook)() = nullptr;
		{
			HostLock l(g_lock);

			if (!g_card.cut_now) {
				return;
			}

			g_card.cut_now = false;
			g_card.unpowered = true;
			hook = g_cut_hook;
		}

		if (hook != nullptr) {
			hook();
		}
	}

	void changed(int64_t delta) override
	{
		HostLock l(g_lock);

		if (delta < 0 && (uint64_t)(-delta) > g_card.used) {
			g_card.used = 0;

		} else {
			g_card.used = (uint64_t)((int64_t)g_card.used + delta);
		}
	}

	int injected_fault() override
	{
		HostLock l(g_lock);

		if (g_card.unpowered) {
			return -EIO;
		}

		if (g_card.eio > 0) {
			g_card.eio--;
			return -EIO;
		}

		return 0;
	}

	int statfs(struct statfs *sf) override
	{
		FileSystem::statfs(sf);
		HostLock l(g_lock);
		uint64_t free_bytes = g_card.state == State::Full ? 0 :
				      (g_card.capacity > g_card.used ? g_card.capacity - g_card.used : 0);
		sf->f_type = 0x4d44; // FAT
		sf->f_bsize = (long)kBlock;
		sf->f_blocks = g_card.capacity / kBlock;
		sf->f_bfree = free_bytes / kBlock;
		sf->f_bavail = free_bytes / kBlock;
		return 0;
	}
};

uint64_t parse_size(const std::string &s, bool *ok)
{
	char *end = nullptr;
	unsigned long long v = strtoull(s.c_str(), &end, 10);
	uint64_t mul = 1;

	if (end && *end) {
		switch (*end) {
		case 'K': case 'k': mul = 1024ull; break;

		case 'M': case 'm': mul = 1024ull * 1024ull; break;

		case 'G': case 'g': mul = 1024ull * 1024ull * 1024ull; break;

		default: *ok = false; return 0;
		}

		if (end[1] != '\0') {
			*ok = false;
			return 0;
		}
	}

	*ok = end != s.c_str();
	return (uint64_t)v * mul;
}
} // namespace

bool parse_state(const std::string &text, State *state, uint64_t *capacity)
{
	std::string word = text.substr(0, text.find(' '));
	std::string rest = text.size() > word.size() ? text.substr(word.size() + 1) : std::string();

	static const struct {
		const char *name;
		State state;
	} names[] = {
		{"absent", State::Absent}, {"present", State::Present}, {"unmountable", State::Unmountable},
		{"readonly", State::Readonly}, {"full", State::Full},
	};

	for (const auto &n : names) {
		if (word == n.name) {
			*state = n.state;

			if (!rest.empty()) {
				bool ok = false;
				uint64_t size = parse_size(rest, &ok);

				if (!ok || size == 0) {
					return false;
				}

				*capacity = size;
			}

			return true;
		}
	}

	return false;
}

int configure(State state, uint64_t capacity, const std::string &host_dir)
{
	HostLock l(g_lock);
	g_card = Card{};
	g_card.state = state;
	g_card.capacity = capacity;
	g_card.dir = host_dir;

	if (state == State::Absent) {
		return 0;
	}

	::mkdir(host_dir.c_str(), 0755);
	int r = vfs::open_sandbox_root(host_dir);
	std::string where;

	if (r >= 0) {
		const int root = r;
		r = tree_size(root, &g_card.used, &where);
		close(root);
	}

	if (r < 0) {
		emu_log("sd card: cannot count what is stored (at \"%s\"): %s; the free space is overstated",
			where.c_str(), strerror(-r));
	}

	return r;
}

State state()
{
	HostLock l(g_lock);
	return g_card.state;
}

void set_state(State s)
{
	HostLock l(g_lock);
	g_card.state = s;
}

void set_free(uint64_t bytes)
{
	HostLock l(g_lock);
	g_card.capacity = g_card.used + bytes;
}

uint64_t used_bytes()
{
	HostLock l(g_lock);
	return g_card.used;
}

void fault_eio(int n)
{
	HostLock l(g_lock);
	g_card.eio = n;
}

void fault_short_writes(int n)
{
	HostLock l(g_lock);
	g_card.short_writes = n;
}

void fault_enospc_after(uint64_t bytes)
{
	HostLock l(g_lock);
	g_card.enospc_armed = true;
	g_card.enospc_budget = bytes;
}

void clear_faults()
{
	HostLock l(g_lock);
	g_card.eio = 0;
	g_card.short_writes = 0;
	g_card.enospc_armed = false;
	g_card.cut_armed = false;
	g_card.cut_now = false;
	g_card.unpowered = false;
}

void fault_cut_after(uint64_t bytes, unsigned skip_writes)
{
	HostLock l(g_lock);
	g_card.cut_armed = true;
	g_card.cut_skip = skip_writes;
	g_card.cut_bytes = bytes;
}

void set_cut_hook(void (*hook)())
{
	HostLock l(g_lock);
	g_cut_hook = hook;
}

void fail_slot_binding(bool fail)
{
	HostLock l(g_lock);
	g_card.slot_fails = fail;
}

bool slot_binding_fails()
{
	HostLock l(g_lock);
	return g_card.slot_fails;
}

int open_volume(std::shared_ptr<vfs::FileSystem> *out)
{
	std::string dir;
	bool ro;
	{
		HostLock l(g_lock);

		if (g_card.state == State::Absent) {
			return -ENODEV;
		}

		if (g_card.state == State::Unmountable) {
			return -EINVAL;
		}

		dir = g_card.dir;
		ro = g_card.state == State::Readonly;
	}
	int root = vfs::open_sandbox_root(dir);

	if (root < 0) {
		return root;
	}

	*out = std::make_shared<SdFs>(root, ro);
	return 0;
}

int format()
{
	if (vfs::is_mounted("/fs/microsd")) {
		return -EBUSY;
	}

	std::string dir;
	{
		HostLock l(g_lock);

		if (g_card.state == State::Absent) {
			return -ENODEV;
		}

		if (g_card.state == State::Readonly) {
			return -EROFS;
		}

		dir = g_card.dir;
	}
	int root = vfs::open_sandbox_root(dir);

	if (root < 0) {
		return root;
	}

	std::string where;
	int r = empty_tree(root, &where);
	close(root);

	if (r < 0) {
		emu_log("sd card: format left \"%s\": %s", where.c_str(), strerror(-r));

	} else {
		HostLock l(g_lock);
		g_card.used = 0;

		if (g_card.state == State::Unmountable) {
			g_card.state = State::Present;
		}
	}

	return r;
}
} // namespace sd
} // namespace emu

// Binds the card slot: the block device appears when a card is in it.
extern "C" int mmcsd_spislotinitialize(int minor, int slotno, void *spi)
{
	(void)slotno;
	(void)spi;

	if (minor != 0 || emu::sd::slot_binding_fails()) {
		return -ENODEV;
	}

	if (emu::sd::state() == emu::sd::State::Absent) {
		return 0;
	}

	int r = register_blockdriver("/dev/mmcsd0", 0660, nullptr);
	return r == -EEXIST ? 0 : r;
}
