// The text of a crash record, in the file format (for the SD card and the
// flight log) and the display format (for the console).

#include "hardfault_internal.h"

#include <systemlib/hardfault_log.h>
#include <nuttx/arch.h>
#include <nuttx/irq.h>
#include <tav_platform_common/posix.h>
#include <version/version.h>

#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace hardfault
{
namespace
{

// The board's RAM; a stack outside it belongs to a damaged task record.
constexpr uint64_t kRamStart = 0x20000000u;
// The end is exclusive, but a stack top may equal it because the top is the address just above the
// last word.
constexpr uint64_t kRamEnd = 0x30000000u;

// Stack windows are read from the record file in blocks of this many words.
constexpr int kBlockWords = 32;

// Formatted lines to a descriptor; the first failing write is remembered.
class TextOut
{
public:
	explicit TextOut(int fd) : _fd(fd) {}

	// Formats one piece of text and writes it at once. After the first failure every later call is
	// skipped, so the output has no gap in the middle and callers need to check ok() only once, at
	// the end.
	void line(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
	{
		va_list ap;
		va_start(ap, fmt);
		const int n = vsnprintf(_buf, sizeof(_buf), fmt, ap);
		va_end(ap);

		if (!_ok || n < 0) {
			_ok = false;
			return;
		}

		// vsnprintf returns the length the whole text would have had. Text over 191 characters is
		// cut to what the buffer holds, since writing `n` bytes would read past it.
		const size_t len = (size_t)n < sizeof(_buf) ? (size_t)n : sizeof(_buf) - 1;
		// A short write counts as a failure too.
		_ok = tav_write(_fd, _buf, len) == (ssize_t)len;
	}

	bool ok() const { return _ok; }

private:
	int _fd;
	bool _ok{true};
	char _buf[192];
};

// One stack of the record: its numbers and where its window lies in the file.
struct Stack {
	const char *details_name;   // "IRQ", "User"
	const char *window_name;    // "Interrupt sp", "User sp"
	// Refers into the crash_info_s of hardfault_write(), which must outlive this object.
	const crash_stack_s &s;
	bool invalid;
	off_t window_offset;

	// Wraps around when the size exceeds the top: top 0x800 with size 0x1000 gives 0xfffff800.
	// Call in_ram() before relying on it.
	uint32_t bottom() const { return s.top - s.size; }

	// The size is compared with the top first, so the subtraction after it cannot wrap.
	bool in_ram() const
	{
		const uint64_t top = s.top;
		return s.size <= s.top && top - s.size >= kRamStart && top <= kRamEnd;
	}

	// Address of window element k.
	uint32_t address(int k) const { return s.sp + 4u * (uint32_t)(CRASH_STACK_ABOVE - k); }

	// True when all four bytes of element k lie in the stack. The word at the top address itself
	// is outside. Signed 64-bit arithmetic keeps damaged stack values from wrapping into a false
	// match.
	bool in_region(int k) const
	{
		const int64_t a = (int64_t)s.sp + 4 * (int64_t)(CRASH_STACK_ABOVE - k);
		return a >= (int64_t)s.top - (int64_t)s.size && a + 4 <= (int64_t)s.top;
	}
};

// Lays out the text of one record. The information part is already in memory, while the stack
// windows are read from the record file on demand, so that descriptor must stay open until write()
// returns.
class RecordText
{
public:
	RecordText(int record_fd, const crash_info_s &info, const char *caller, const char *time, TextOut &out) :
		_fd(record_fd), _info(info), _caller(caller), _time(time), _out(out),
		_irq{"IRQ", "Interrupt sp", info.interrupt_stack, (info.flags & eInvalidIntStackPrt) != 0,
		     (off_t)offsetof(crash_record_s, istack)},
		_user{"User", "User sp", info.user_stack, (info.flags & eInvalidUserStackPtr) != 0,
		      (off_t)offsetof(crash_record_s, ustack)}
	{
	}

	// The display format puts the long windows first, which leaves the summary last on a console;
	// the file format puts them at the end. `ret` keeps the first read error and skips the stack
	// parts after it, but the information, the registers and the END line are still attempted.
	int write(int format)
	{
		const bool irq = (_info.flags & eIntStackPresent) != 0;
		const bool user = (_info.flags & eUserStackPresent) != 0;
		int ret = 0;
		_out.line("[%s] -- %s %s Fault Log --\n", _caller, _time, "Begin");

		if (format == HARDFAULT_DISPLAY_FORMAT) {
			ret = irq ? window(_irq) : 0;
			ret = ret == 0 && user ? window(_user) : ret;
		}

		information();
		registers();
		ret = ret == 0 && irq ? details(_irq) : ret;
		ret = ret == 0 && user ? details(_user) : ret;

		if (format == HARDFAULT_FILE_FORMAT) {
			ret = ret == 0 && irq ? window(_irq) : ret;
			ret = ret == 0 && user ? window(_user) : ret;
		}

		_out.line("[%s] -- %s %s Fault Log --\n", _caller, _time, "END");
		// A read error wins over an output error, which is reported only when everything was read.
		return ret == 0 && !_out.ok() ? -EIO : ret;
	}

private:
	void information()
	{
		// Process 0 is the idle task, so a record from it counts as a hard fault even with no
		// saved context. With a context of 0 and pid 7 the type is an assertion.
		const bool hard = _info.current_regs != 0 || _info.pid == 0;
		_out.line("System fault Occurred on: %s\n", _time);
		// The names may fill their arrays without a terminator, so strnlen bounds what is printed.
		_out.line("%s in file:%.*s at line: %" PRId32 " running task: %.*s\n",
			  hard ? " Type:Hard Fault" : " Type:Assertion failed",
			  (int)strnlen(_info.filename, sizeof(_info.filename)), _info.filename, _info.lineno,
			  (int)strnlen(_info.name, sizeof(_info.name)), _info.name);
		_out.line(" FW git-hash: %s\n", tav_firmware_version_string());
		// These macros give the time this source was compiled, not the time of the fault.
		_out.line(" Build datetime: %s %s\n", __DATE__, __TIME__);
		_out.line(" Build url: %s \n", tav_build_uri());
	}

	void registers()
	{
		const uint32_t *r = _info.regs;

		if (_info.flags & eRegsPresent) {
			_out.line(" Processor registers: from 0x%08" PRIx32 "\n", _info.current_regs);
			// The registers are picked by index because the saved frame is not in r0 to r15 order;
			// r4 to r11 are taken as one run from XCPT_REG_R4.
			_out.line(" r0:0x%08" PRIx32 " r1:0x%08" PRIx32 "  r2:0x%08" PRIx32 "  r3:0x%08" PRIx32
				  "  r4:0x%08" PRIx32 "  r5:0x%08" PRIx32 " r6:0x%08" PRIx32 " r7:0x%08" PRIx32 "\n",
				  r[XCPT_REG_R0], r[XCPT_REG_R0 + 1], r[XCPT_REG_R0 + 2], r[XCPT_REG_R0 + 3],
				  r[XCPT_REG_R4], r[XCPT_REG_R4 + 1], r[XCPT_REG_R4 + 2], r[XCPT_REG_R4 + 3]);
			_out.line(" r8:0x%08" PRIx32 " r9:0x%08" PRIx32 " r10:0x%08" PRIx32 " r11:0x%08" PRIx32
				  " r12:0x%08" PRIx32 "  sp:0x%08" PRIx32 " lr:0x%08" PRIx32 " pc:0x%08" PRIx32 "\n",
				  r[XCPT_REG_R4 + 4], r[XCPT_REG_R4 + 5], r[XCPT_REG_R4 + 6], r[XCPT_REG_R4 + 7],
				  r[XCPT_REG_R12], r[XCPT_REG_SP], r[XCPT_REG_LR], r[XCPT_REG_PC]);
			// The control value is not part of the record: getcontrol() supplies it while the text
			// is being written.
			_out.line(" xpsr:0x%08" PRIx32 " basepri:0x%08" PRIx32 " control:0x%08" PRIx32 "\n",
				  r[XCPT_REG_XPSR], r[XCPT_REG_BASEPRI], getcontrol());
			_out.line(" exe return:0x%08" PRIx32 "\n", r[XCPT_REG_EXC_RETURN]);
		}

		if (_info.flags & eFaultRegPresent) {
			const crash_fault_regs_s &f = _info.fault_regs;
			_out.line(" Fault status registers: from NVIC\n");
			_out.line(" cfsr:0x%08" PRIx32 " hfsr:0x%08" PRIx32 "  dfsr:0x%08" PRIx32 "  mmfsr:0x%08" PRIx32
				  "  bfsr:0x%08" PRIx32 " afsr:0x%08" PRIx32 "\n", f.cfsr, f.hfsr, f.dfsr, f.mmfsr, f.bfsr, f.afsr);
		}
	}

	// Reads window block `b` (kBlockWords words) of the stack.
	int block(const Stack &st, int b, uint32_t *words)
	{
		const size_t bytes = kBlockWords * sizeof(uint32_t);
		// Block 2 of the user window starts at 1752 + 2 * 128 = 2008 bytes into the record.
		const off_t at = st.window_offset + (off_t)(b * bytes);

		if (tav_lseek(_fd, at, SEEK_SET) != at || tav_read(_fd, words, bytes) != (ssize_t)bytes) {
			message(_caller, "Failed to read the stack window (%d)\n", errno);
			return -EIO;
		}

		return 0;
	}

	// Bytes of the stack in use as far as the window shows: from the lowest
	// word of the region that no longer holds the fill pattern up to the top.
	int used(const Stack &st, size_t *bytes)
	{
		// One block takes 128 bytes of the task's stack, where a whole window would take 1408.
		uint32_t words[kBlockWords];
		int64_t lowest = -1;

		// 352 words make exactly 11 blocks. A window size that is not a multiple of kBlockWords
		// would lose its tail.
		for (int b = 0; b < CRASH_STACK_WORDS / kBlockWords; b++) {
			const int ret = block(st, b, words);

			if (ret < 0) {
				return ret;
			}

			for (int i = 0; i < kBlockWords; i++) {
				const int k = b * kBlockWords + i;

				if (st.in_region(k) && words[i] != STACK_COLOR) {
					// Addresses fall as k grows, so the last match is the lowest. With a top of
					// 0x20020000 and a lowest match at 0x2001fe00, 0x200 bytes are in use. The
					// window ends 700 bytes below the stack pointer, so deeper use is not seen.
					lowest = st.address(k);
				}
			}
		}

		*bytes = lowest < 0 ? 0 : (size_t)(st.s.top - (uint32_t)lowest);
		return 0;
	}

	int details(const Stack &st)
	{
		_out.line(" %s stack: \n", st.details_name);
		_out.line("  top:    0x%08" PRIx32 "\n", st.s.top);
		_out.line("  sp:     0x%08" PRIx32 " %s\n", st.s.sp, st.invalid ? "Invalid" : "Valid");
		_out.line("  bottom: 0x%08" PRIx32 "\n", st.bottom());
		_out.line("  size:   0x%08" PRIx32 "\n", st.s.size);

		// Damaged bounds are a finding to report, not a failure: returning 0 lets the rest of the
		// text follow. The used size is left out because it would mean nothing.
		if (!st.in_ram()) {
			_out.line("Invalid Stack! (Corrupted TCB)  Stack base:  0x%08" PRIx32 " Stack size:  0x%08" PRIx32 "\n",
				  st.bottom(), st.s.size);
			return 0;
		}

		size_t bytes = 0;
		const int ret = used(st, &bytes);

		if (ret == 0) {
			_out.line("  used:   0x%08zx\n", bytes);
		}

		return ret;
	}

	// Prints the window from the highest address down, one word a line. It does not depend on
	// in_ram(), so the raw words are shown even for a stack with damaged bounds.
	int window(const Stack &st)
	{
		uint32_t words[kBlockWords];
		char marker[32];
		_out.line("%s memory region, stack pointer lies %s stack\n", st.window_name,
			  st.invalid ? "outside of" : "within");

		for (int b = 0; b < CRASH_STACK_WORDS / kBlockWords; b++) {
			const int ret = block(st, b, words);

			if (ret < 0) {
				return ret;
			}

			for (int i = 0; i < kBlockWords; i++) {
				const uint32_t a = st.address(b * kBlockWords + i);
				// Cleared for every word, or the last marker would repeat on the lines after it.
				marker[0] = '\0';

				// A word gets one marker at most: if the stack pointer equals the top, only the
				// top is marked.
				if (a == st.s.top) {
					snprintf(marker, sizeof(marker), "<-- %s top", st.window_name);

				} else if (a == st.s.sp) {
					snprintf(marker, sizeof(marker), "<-- %s", st.window_name);

				} else if (a == st.bottom()) {
					snprintf(marker, sizeof(marker), "<-- %s bottom", st.window_name);
				}

				_out.line("0x%08" PRIx32 " 0x%08" PRIx32 "%s\n", a, words[i], marker);
			}
		}

		return 0;
	}

	int _fd;
	const crash_info_s &_info;
	const char *_caller;
	const char *_time;
	TextOut &_out;
	Stack _irq;
	Stack _user;
};

} // namespace
} // namespace hardfault

using namespace hardfault;

extern "C" int hardfault_write(const char *caller, int fd, int format, bool rearm)
{
	if (format != HARDFAULT_FILE_FORMAT && format != HARDFAULT_DISPLAY_FORMAT) {
		return -EINVAL;
	}

	bbsram_desc_s desc {};
	const int record = open_record(caller, &desc, false);

	if (record < 0) {
		return record;
	}

	crash_info_s info {};
	int ret = 0;

	// Only the information part is read here; block() seeks to the windows later through the same
	// descriptor.
	if (tav_read(record, &info, sizeof(info)) != (ssize_t)sizeof(info)) {
		message(caller, "Failed to read the Fault Log (%d)\n", errno);
		ret = -EIO;
	}

	char time[32];

	// `time` is filled only on this path, and the text below is written only when it succeeded.
	if (ret == 0 && !format_time(desc.lastwrite, "%Y-%m-%d-%H:%M:%S", time, sizeof(time))) {
		ret = -EIO;
	}

	if (ret == 0) {
		TextOut out(fd);
		RecordText text(record, info, caller, time, out);
		ret = text.write(format);
	}

	tav_close(record);

	// The record is deleted only after all of its text was written. hardfault_commit() passes
	// false, since it still has to append the text to the flight log.
	if (ret == 0 && rearm) {
		ret = hardfault_rearm(caller);
	}

	return ret;
}
