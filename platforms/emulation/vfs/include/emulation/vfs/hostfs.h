#pragma once

// A host directory as an emulated file system. Every path is resolved
// strictly inside the directory: component by component, refusing symbolic
// links (ELOOP) and anything that is not a regular file or a directory.
// With `single_links`, a regular file with more than one hard link is
// refused like a symbolic link: its other names may lie outside.

#include <emulation/vfs/fs.h>

#include <functional>
#include <memory>

namespace emu
{
namespace vfs
{

class HostDirFs : public FileSystem, public std::enable_shared_from_this<HostDirFs>
{
public:
	HostDirFs(int root_fd, bool readonly, bool single_links = false)
		: _root(root_fd), _readonly(readonly), _single_links(single_links) {}
	~HostDirFs() override;

	int open(const std::string &rel, int flags, mode_t mode, std::shared_ptr<OpenFile> *out) override;
	int stat(const std::string &rel, struct stat *st) override;
	int list(const std::string &rel, std::vector<tav_dirent_s> *out) override;
	int statfs(struct statfs *sf) override;
	int mkdir(const std::string &rel, mode_t mode) override;
	int rmdir(const std::string &rel) override;
	int unlink(const std::string &rel) override;
	int rename(const std::string &from, const std::string &to) override;
	bool readonly() const override { return _readonly; }

	// Hooks for a card that fills up or fails.
	// Before a write of n bytes: how many may be written, or a negative errno.
	virtual ssize_t before_write(size_t n) { return (ssize_t)n; }
	// After a write, outside every lock of the file system.
	virtual void after_write() {}
	// The bytes on the volume changed by `delta`.
	virtual void changed(int64_t delta) { (void)delta; }
	// Before any operation: an injected failure, or 0.
	virtual int injected_fault() { return 0; }

protected:
	// Opens the directory holding the last component of `rel` (`*leaf` = that
	// component); with `whole`, the directory `rel` itself.
	int walk(const std::string &rel, bool whole, int *dirfd, std::string *leaf);
	// Before a change to the volume: an injected failure, -EROFS when the
	// volume is read-only, or 0.
	int refuse_change();
	// A host entry that stands for something outside: a symbolic link, or
	// (with single_links) a regular file with other names.
	bool linked(const struct stat &st) const;

	int _root;
	bool _readonly;
	bool _single_links;
};

// Opens a host directory as the root of a sandbox (O_PATH), or -errno.
int open_sandbox_root(const std::string &host_dir);

// Calls fn(dir, name, st) for each entry of the host directory `dirfd` but
// "." and "..", with `dir` the open directory and `st` its fstatat without
// following links; entries that cannot be stat'ed are skipped. 0, or -errno
// when the directory cannot be read.
int for_each_entry(int dirfd, const std::function<void(int dir, const char *name, const struct stat &st)> &fn);

} // namespace vfs
} // namespace emu
