// Boot of the board: instance, clocks, backup registers, SD card, file
// systems, the first tasks, and the end of the boot.
#include <emulation/os/builtins.h>
#include <emulation/failures.h>
#include <emulation/os/fault_regs.h>
#include <emulation/os/shell_services.h>
#include <emulation/instance.h>
#include <emulation/os/irq_internal.h>
#include <emulation/os/kernel.h>
#include <emulation/os/tcb.h>
#include <emulation/os/workqueue.h>

#include <emulation/vfs/console.h>
#include <emulation/vfs/file.h>
#include <emulation/vfs/fs.h>
#include <emulation/vfs/sdcard.h>

#include <emulation/chip/serial_board.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <emulation/board.h>
#include <nuttx/lib/builtin.h>
#include <emulation/clock.h>
#include <emulation/chip/setup.h>
#include <emulation/chip/adc.h>
#include <emulation/chip/output_timers.h>
#include <emulation/chip/rcc.h>
#include <emulation/chip/tim3.h>
#include <emulation/sim/board_chips.h>
#include <emulation/rtc_backup.h>
#include <fcntl.h>
#include <nuttx/board.h>
#include <nuttx/sched.h>
#include <string>
#include <sys/boardctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace emu
{
namespace
{
int shell_script(const char *path) { return shell_run_file(path); }
int shell_console() { return shell_interactive(console::terminal()); }

// The boot passes these pids explicitly, so the idle task, the work queues and init carry the same
// numbers on every boot.
constexpr pid_t kIdlePid = 0;
constexpr pid_t kHpWorkPid = 1;
constexpr pid_t kLpWorkPid = 2;
constexpr pid_t kInitPid = 3;
constexpr size_t kConsoleKeep = 1024 * 1024;

// Guarded by g_lock. Boot, a failed boot and shutdown reset it by assigning BoardState{}, so a new
// field needs a default that means "not booted".
struct BoardState {
	bool booted{false};
	BoardOptions options;
	std::string romfs;
	// Set by init_main once the startup script has returned, not when board_boot returns.
	bool started{false};
	bool ended{false};
	int status{0};
	// Owned here: close it before the state is overwritten, or the descriptor leaks.
	int log_fd{-1};
};

// Allocated and never freed, so that threads still running while the process exits do not meet
// destroyed objects.
HostMutex &g_lock = *new HostMutex(true);
HostCond &g_end_cv = *new HostCond();
BoardState &g_board = *new BoardState();
// Never emptied, not even by board_shutdown: a hook registered once runs at the end of each later
// boot in the process too.
std::vector<void (*)(void)> &g_at_end = *new std::vector<void (*)(void)>();
// Descriptor the low-level console output writes to directly (process console), or -1.
std::atomic<int> g_lowlevel_fd{-1};
HostMutex &g_out_lock = *new HostMutex(false);
std::string &g_out = *new std::string();

std::string exe_dir()
{
	char buf[PATH_MAX];
	// readlink does not terminate the string, hence the byte held back for the terminator. For
	// /opt/emu/bin/app the result is /opt/emu/bin; if the link cannot be read it is the working
	// directory.
	ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);

	if (n <= 0) {
		return ".";
	}

	buf[n] = '\0';
	char *slash = strrchr(buf, '/');

	if (slash) {
		*slash = '\0';
	}

	return buf;
}

bool is_dir(const std::string &p)
{
	struct stat st;
	return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A path given by the caller wins unchecked, then a romfs directory beside the executable, then
// the staging directory set at compile time.
std::string locate_romfs(const std::string &given)
{
	if (!given.empty()) {
		return given;
	}

	std::string beside = exe_dir() + "/romfs";

	if (is_dir(beside)) {
		return beside;
	}

#ifdef TAV_ROMFS_STAGING_DIR
	return TAV_ROMFS_STAGING_DIR;
#else
	return beside;
#endif
}

int mkdirs(const std::string &path)
{
	std::string cur;

	// The loop runs one past the last character so that the final component is made too. For
	// "/a/b", i = 0 is skipped because cur is empty, i = 2 makes "/a" and i = 4 makes "/a/b".
	for (size_t i = 0; i <= path.size(); i++) {
		if (i == path.size() || path[i] == '/') {
			if (!cur.empty() && ::mkdir(cur.c_str(), 0755) < 0 && errno != EEXIST) {
				return -errno;
			}
		}

		if (i < path.size()) {
			cur += path[i];
		}
	}

	// EEXIST is also what a plain file of that name gives, so the result is checked to be a
	// directory. An empty path ends here as -ENOTDIR.
	return is_dir(path) ? 0 : -ENOTDIR;
}

// RTC start: "host" (the host's time), "fixed:<epoch>", "unset" (1970).
void configure_rtc(const std::string &spec)
{
	if (spec == "unset") {
		rtc_set_ns(0);

	} else if (spec.compare(0, 6, "fixed:") == 0) {
		// Seconds to nanoseconds: "fixed:1700000000" sets 1700000000000000000. Text without
		// leading digits counts as 0.
		rtc_set_ns((uint64_t)strtoull(spec.c_str() + 6, nullptr, 10) * 1000000000ull);

	} else {
		if (!spec.empty() && spec != "host") {
			emu_log("instance.conf: rtc \"%s\" not understood, using the host's time", spec.c_str());
		}

		rtc_set_ns(host_realtime_ns());
	}
}

void power_cut_reset();

void configure_sd()
{
	std::string spec = instance::get("sd", "present 4G");
	sd::State state = sd::State::Present;
	uint64_t capacity = 4ull * 1024 * 1024 * 1024;

	if (!sd::parse_state(spec, &state, &capacity)) {
		emu_log("instance.conf: sd \"%s\" not understood, using a present 4G card", spec.c_str());
		state = sd::State::Present;
	}

	std::string backend = instance::get("sd_backend", "dir");

	if (backend != "dir") {
		emu_log("instance.conf: sd_backend \"%s\" is not available, using the directory", backend.c_str());
	}

	sd::configure(state, capacity, instance::dir() + "/sdcard");
	sd::set_cut_hook(power_cut_reset);
}

// The boot-loader stub: reports the reset mode left in backup register 0, then clears it.
void boot_loader_stub()
{
	uint32_t mode = backup::read(0);
	const char *name = nullptr;

	switch (mode) {
	case RTC_BKP_MARKER_CLEAR: break;

	case RTC_BKP_MARKER_BOOT_TO_BL: name = "boot to boot loader"; break;

	case RTC_BKP_MARKER_BOOT_TO_VALID_APP: name = "boot to application"; break;

	case RTC_BKP_MARKER_RTC_BOOT_FWOK: name = "firmware ok"; break;

	default:
		// The low byte of the mode is masked off before the comparison, so it plays no part in the
		// match.
		name = (mode & 0xffffff00u) == RTC_BKP_MARKER_CAN_BL ? "CAN boot loader" : "unknown";
		break;
	}

	if (name) {
		emu_log("[bootloader] reset mode: %s (0x%08x)", name, (unsigned)mode);
	}

	// Cleared and flushed at once, so that the next boot does not report the same mode again.
	backup::write(0, 0);
	backup::flush();
}

// Delivers console output to up to three places: standard output if the options ask for it, the
// buffer behind console_read, and the log file if it could be opened.
void console_sink(const char *data, size_t n)
{
	if (g_board.options.stdio_console) {
		size_t done = 0;

		// write may take only part of the data. An error ends the loop but not the function, so
		// the buffer and the log still get the text.
		while (done < n) {
			ssize_t r = ::write(1, data + done, n - done);

			if (r <= 0) {
				break;
			}

			done += (size_t)r;
		}
	}

	// Kept for console_read (the control interface in a process), oldest dropped first.
	HostLock l(g_out_lock);
	g_out.append(data, n);

	if (g_out.size() > kConsoleKeep) {
		g_out.erase(0, g_out.size() - kConsoleKeep);
	}

	if (g_board.log_fd >= 0) {
		ssize_t r = ::write(g_board.log_fd, data, n);
		(void)r;
	}
}

int init_main(int, char **)
{
	// The console is the first task's standard streams.
	std::shared_ptr<vfs::FdTable> fds = vfs::current_fds();

	for (int fd = 0; fd < 3; fd++) {
		int c = tav_open("/dev/console", fd == 0 ? O_RDONLY : O_WRONLY);

		// If the console opened straight onto the wanted number it is already in place, and
		// closing it would lose the stream.
		if (c >= 0 && c != fd) {
			tav_dup2(c, fd);
			tav_close(c);
		}
	}

	int e = 0;
	std::shared_ptr<vfs::FileSystem> romfs = vfs::host_dir_fs(g_board.romfs, true, &e);

	// A missing ROM file system is only logged; the boot goes on to the script.
	if (!romfs || vfs::mount_fs("/etc", romfs, "romfs") < 0) {
		emu_log("emulation: cannot mount the ROM file system from %s", g_board.romfs.c_str());
	}

	if (g_board.options.app_init) {
		boardctl(BOARDIOC_INIT, 0);
	}

	shell_script("/etc/init.d/rcS");
	{
		// Set and announced under the lock, so that a waiter in board_run_until_started cannot
		// miss the change between its test and its wait.
		HostLock l(g_lock);
		g_board.started = true;
		g_end_cv.broadcast();
	}
	// Init stays in the interactive shell from here on; the board ends when that returns.
	shell_console();
	board_end(0);
	return 0;
}

// Runs the hooks in the order of registration, then writes out the backup registers and the chip's
// images, so changes made by a hook are saved as well.
void run_at_end()
{
	std::vector<void (*)(void)> hooks;
	{
		HostLock l(g_lock);
		// The hooks run from a copy, without the lock, as a hook may itself call functions that
		// take it.
		hooks = g_at_end;
	}

	for (auto fn : hooks) {
		fn();
	}

	backup::flush();
	chip_flush();
}

// A power cut (of the flash or the SD card) ends the boot as a reset does.
void power_cut_reset()
{
	board_end(0x52);
}

void rtc_timespec(struct timespec *ts)
{
	const uint64_t ns = rtc_now_ns();
	ts->tv_sec = static_cast<time_t>(ns / 1000000000u);
	ts->tv_nsec = static_cast<long>(ns % 1000000000u);
}

// The chip's identity and images for this instance. Without a `uid` line the
// unique id is derived from the instance path, so that instances differ.
int configure_chip(const std::string &dir)
{
	ChipConfig cfg;
	cfg.instance_dir = dir.c_str();
	cfg.reset_hook = power_cut_reset;
	cfg.rtc_now = rtc_timespec;

	const std::string uid = instance::get("uid");

	if (!uid.empty()) {
		unsigned long w[3] {};

		// All three words must convert; otherwise the id keeps the value ChipConfig starts with.
		if (sscanf(uid.c_str(), "%lx %lx %lx", &w[0], &w[1], &w[2]) != 3) {
			emu_log("emulation: uid needs three hexadecimal words");

		} else {
			for (int i = 0; i < 3; i++) {
				cfg.uid[i] = static_cast<uint32_t>(w[i]);
			}
		}

	} else {
		uint32_t h = 2166136261u; // FNV-1a over the path

		// Hashes the path as it was given, so the same directory spelled differently gets another
		// id. The cast keeps bytes above 0x7F from being sign-extended.
		for (char c : dir) {
			h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
		}

		// Only the third word differs between instances.
		cfg.uid[0] = 0x00470030u;
		cfg.uid[1] = 0x31365109u;
		cfg.uid[2] = h;
	}

	const std::string idcode = instance::get("idcode");

	if (!idcode.empty()) {
		// Base 0 takes 0x for hexadecimal and a leading 0 for octal; other numbers are decimal.
		cfg.idcode = static_cast<uint32_t>(strtoul(idcode.c_str(), nullptr, 0));
	}

	return chip_configure(cfg);
}

// A boot that could not start: the board is free again.
int boot_failed(int e)
{
	HostLock l(g_lock);

	if (g_board.log_fd >= 0) {
		::close(g_board.log_fd);
	}

	g_board = BoardState{};
	return e;
}
} // namespace

void board_at_end(void (*fn)(void))
{
	HostLock l(g_lock);
	g_at_end.push_back(fn);
}

// The board lock guards the board's state only and is never held while the
// boot calls out: devices and tasks take the interrupt mask, and a task that
// fails holds the mask when its reset ends the board (mask, then board lock).
int board_boot(const BoardOptions &options)
{
	{
		HostLock l(g_lock);

		// The flag is tested and claimed under one lock, so of two concurrent boots one gets
		// -EBUSY. It stays claimed until boot_failed or board_shutdown.
		if (g_board.booted) {
			return -EBUSY;
		}

		g_board = BoardState{};
		g_board.booted = true;
	}

	int e = mkdirs(options.instance_dir);

	if (e < 0) {
		emu_log("emulation: cannot use the instance directory %s", options.instance_dir.c_str());
		return boot_failed(e);
	}

	// Has to come before the instance::get calls below, which read what it loads.
	instance::load(options.instance_dir);
	// The configuration file decides only if the caller left the choice to it.
	bool simulated = options.clock == BoardOptions::Clock::Simulated ||
			 (options.clock == BoardOptions::Clock::FromConfig && instance::get("clock") == "simulated");

	if (!clock_configure(simulated)) {
		return boot_failed(-EBUSY);
	}

	{
		HostLock l(g_lock);
		g_board.options = options;
		g_board.romfs = locate_romfs(options.romfs_dir);
		std::string log = options.instance_dir + "/console.log";
		// Appends, so the log spans boots, and refuses a symbolic link as the last path component.
		// If the open fails, log_fd is negative and console_sink skips the log.
		g_board.log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
	}
	g_lowlevel_fd = options.stdio_console ? 1 : -1;
	{
		HostLock o(g_out_lock);
		g_out.clear();
	}

	configure_rtc(instance::get("rtc", "host"));
	backup::load(options.instance_dir.c_str());
	// Needs the backup registers loaded just above, as it reads the reset mode from them.
	boot_loader_stub();
	configure_sd();

	if ((e = configure_chip(options.instance_dir)) < 0) {
		emu_log("emulation: cannot open the chip's images (%d)", e);
		return boot_failed(e);
	}

	failures::configure();
	set_builtin_table(g_builtins);
	console::reset();
	console::set_sink(console_sink);
	vfs::register_standard_devices();
	sim::board_peers_register();
	serial::boot(options.instance_dir);
	os_shell::install(options.instance_dir);

	// Peripheral models present from reset; attached once per process, reset
	// on every boot.
	static bool peripherals_attached = false;

	if (!peripherals_attached) {
		tim3_attach();
		rcc_attach();
		output_timers_attach();
		adc_attach();
		fault_regs::attach();
		peripherals_attached = true;
	}

	tim3_reset();
	rcc_reset();
	output_timers_reset();
	adc_reset();
	sim::board_chips_power_on(instance::get("world.seed"), instance::get("world.position"));
	std::string vehicle_error;

	// A vehicle that cannot be set up is logged and the boot goes on without it.
	if (!sim::board_vehicle_power_on([](const std::string &key) { return instance::get(key); }, &vehicle_error)) {
		emu_log("emulation: %s; no vehicle", vehicle_error.c_str());
	}

	fault_regs::reset();

	// The board's early hook runs before the work queues and init are started.
	stm32_boardinitialize();

	tasks::add_pseudo_task(kIdlePid, "Idle Task", 0, 750);
	e = workqueue::start(kHpWorkPid, kLpWorkPid);

	if (e == 0) {
		char *argv[] = {const_cast<char *>("init"), nullptr};
		// Mounting, the startup script and the shell happen in this task. A return of 0 from
		// board_boot thus means that init was created; board_started tells when the script is
		// done.
		e = tasks::start("init", 100, SCHED_FIFO, 2048, false, init_main, argv, nullptr, nullptr, nullptr, kInitPid);
	}

	if (e < 0) {
		emu_log("emulation: cannot start the first tasks (%d)", e);
		return e;
	}

	return 0;
}

void board_end(int status)
{
	bool in_process;
	{
		HostLock l(g_lock);
		// Copied out so that the lock is free again before run_at_end, which takes it itself.
		in_process = g_board.options.in_process;
	}

	run_at_end();

	if (!in_process) {
		// _exit skips static destructors and exit handlers, so whatever must be saved has to be
		// written by run_at_end.
		_exit(status);
	}

	{
		HostLock l(g_lock);

		// The first end decides the status: after a power cut with 0x52, a later board_end(0)
		// leaves 0x52 in place.
		if (!g_board.ended) {
			g_board.ended = true;
			g_board.status = status;
		}

		g_end_cv.broadcast();
	}

	// An emulated task that ends the board exits here; a plain host thread returns to its caller.
	if (kernel::self()) {
		task_exit_current(status, nullptr);
	}
}

bool board_started()
{
	HostLock l(g_lock);
	return g_board.started;
}

bool board_run_until_started(uint64_t max_us)
{
	const uint64_t deadline = now_us() + max_us;

	if (clock_simulated()) {
		constexpr uint64_t kStepUs = 1000;

		// Nothing moves simulated time here but this loop, so it advances in steps of 1 ms, and
		// max_us counts simulated time.
		while (!board_started() && now_us() < deadline) {
			clock_advance(kStepUs);
		}

		clock_settle();
		return board_started();
	}

	HostLock l(g_lock);

	while (!g_board.started && !g_board.ended && now_us() < deadline) {
		// Waits at most 10 ms at a time, so the deadline is checked even if no broadcast comes.
		g_end_cv.wait_until(g_lock, host_monotonic_ns() + 10000000u);
	}

	return g_board.started;
}

bool board_ended(int *status)
{
	HostLock l(g_lock);

	// The status is written only once the board has ended; a null pointer just asks whether it
	// has.
	if (g_board.ended && status) {
		*status = g_board.status;
	}

	return g_board.ended;
}

int board_wait_end()
{
	HostLock l(g_lock);

	// Tested in a loop because the condition is also broadcast when the board has started.
	while (!g_board.ended) {
		g_end_cv.wait(g_lock);
	}

	return g_board.status;
}

void board_shutdown()
{
	{
		HostLock l(g_lock);

		if (!g_board.booted) {
			return;
		}
	}

	// Tasks go first, as they may be using the services taken down below. If some outlast the
	// wait, this is logged and the shutdown continues.
	if (!tasks::delete_all_and_wait(10000000000ull)) {
		emu_log("emulation: tasks still running at board shutdown");
	}

	irq::shutdown();
	serial::shutdown();
	os_shell::remove();
	workqueue::reset();
	vfs::reset();
	console::reset();
	console::set_sink(nullptr);
	backup::flush();
	sim::board_chips_power_off();
	chip_close();
	tasks::reset_pids();
	clock_configure(false);
	HostLock l(g_lock);

	if (g_board.log_fd >= 0) {
		::close(g_board.log_fd);
	}

	// Clears booted last, so board_boot answers -EBUSY until everything is down. The kept console
	// text is left for console_read until the next boot clears it.
	g_board = BoardState{};
	g_lowlevel_fd = -1;
}

void console_write(const std::string &text)
{
	console::input(text.data(), text.size());
}

void console_close_input()
{
	console::input_eof();
}

std::string console_read()
{
	HostLock l(g_out_lock);
	std::string s;
	// Takes and empties the buffer in one step under the lock, so each piece of output is handed
	// out once.
	s.swap(g_out);
	return s;
}

} // namespace emu

extern "C" {

// Direct writes (async-signal-safe) on the process console.
static void lowlevel_out(const char *s, size_t n)
{
	// An atomic load instead of a lock, so that the direct path can be used from a signal handler.
	int fd = emu::g_lowlevel_fd.load();

	if (fd >= 0) {
		ssize_t r = ::write(fd, s, n);
		(void)r;

	} else {
		emu::console::output(s, n);
	}
}

void up_putc(int ch)
{
	char c = (char)ch;
	lowlevel_out(&c, 1);
}

void up_lowputc(char ch)
{
	lowlevel_out(&ch, 1);
}

void up_puts(const char *str)
{
	lowlevel_out(str, strlen(str));
}

} // extern "C"
