// Services the parameter persistence library refers to that an import never
// reaches: the autosave's work queue (its hooks are not installed), the
// shutdown lock, the bus's device nodes and the backup file's calls. Each
// stops the run if it is reached after all.
#include <nuttx/fs/fs.h>
#include <nuttx/wqueue.h>
#include <sys/boardctl.h>
#include <tav_platform_common/posix.h>
#include <tav_test/fuzz.h>

namespace
{

[[noreturn]] void reached(const char *what)
{
	tav_fuzz::check(false, what);
	abort();
}

} // namespace

int work_queue(int, struct work_s *, worker_t, void *, clock_t) { reached("work_queue reached from an import"); }
int work_cancel(int, struct work_s *) { reached("work_cancel reached from an import"); }
int boardctl(unsigned int, uintptr_t) { reached("boardctl reached from an import"); }
int register_driver(const char *, const struct file_operations *, mode_t, void *) { reached("register_driver reached"); }
int unregister_driver(const char *) { reached("unregister_driver reached"); }
int tav_ioctl(int, int, unsigned long) { reached("tav_ioctl reached from an import"); }
int tav_rename(const char *, const char *) { reached("tav_rename reached from an import"); }
int tav_stat(const char *, struct stat *) { reached("tav_stat reached from an import"); }
int tav_unlink(const char *) { reached("tav_unlink reached from an import"); }
