#pragma once

// The crash record and the hard-fault log.
//
// When the processor faults or an assertion fails, the board's crash hook
// stores one crash record in battery-backed file 4; the start-up script then
// checks for it, writes it as text to the SD card, appends that text to the
// flight log that was being written, and re-arms the capture. A counter in
// file 0 counts the boots that found a record that was not committed yet.

#include <tav_arch/stm32_bbsram.h>

#include <stddef.h>
#include <stdint.h>

// The battery-backed files: reboot counter (u32), two unused, the path of
// the current flight log (NUL-terminated), the crash record.
#define HARDFAULT_BBSRAM_DEVPATH  "/fs/bbr"
#define HARDFAULT_REBOOT_PATH     "/fs/bbr0"
#define HARDFAULT_ULOG_PATH       "/fs/bbr3"
#define HARDFAULT_PATH            "/fs/bbr4"
#define HARDFAULT_FILENO          4
#define HARDFAULT_MAX_ULOG_FILE_LEN 64

// Sizes of the battery-backed files, for stm32_bbsraminitialize.
#define HARDFAULT_BBSRAM_FILE_SIZES {4, 384, 384, HARDFAULT_MAX_ULOG_FILE_LEN, STM32_BBSRAM_SIZE_REST, 0}

// Where the committed text goes: "fault_" + time + ".log".
#define HARDFAULT_DIRECTORY       "/fs/microsd"

// Counts above this reset the reboot counter.
#define HARDFAULT_MAX_REBOOTS     31999

// Text formats of hardfault_write.
#define HARDFAULT_FILE_FORMAT     0
#define HARDFAULT_DISPLAY_FORMAT  1

// Bits of crash_info_s::flags.
enum crash_flags_e : uint8_t {
	eRegsPresent = 0x01,
	eUserStackPresent = 0x02,
	eIntStackPresent = 0x04,
	eFaultRegPresent = 0x08,
	eInvalidUserStackPtr = 0x20,
	eInvalidIntStackPrt = 0x40,
};

#define CRASH_REGS_COUNT    53
#define CRASH_STACK_WORDS   352
// A stack window starts this many words above the stack pointer.
#define CRASH_STACK_ABOVE   176

struct crash_stack_s {
	uint32_t sp;
	uint32_t top;
	uint32_t size;
};

struct crash_fault_regs_s {
	uint32_t cfsr;   // configurable fault status
	uint32_t hfsr;   // hard fault status
	uint32_t dfsr;   // debug fault status
	uint32_t mmfsr;  // memory-manage fault address
	uint32_t bfsr;   // bus fault address
	uint32_t afsr;   // auxiliary fault status
};

// The information part: everything but the stack windows.
struct crash_info_s {
	uint8_t flags;
	uint8_t pad0[3];
	uint32_t current_regs;           // address of the saved exception context, or 0
	int32_t lineno;
	int32_t pid;
	uint32_t regs[CRASH_REGS_COUNT]; // in the processor's exception frame order
	crash_fault_regs_s fault_regs;
	crash_stack_s user_stack;
	crash_stack_s interrupt_stack;
	char name[25];
	char filename[40];
	uint8_t pad1[3];
};

// Window element k is the word at sp + 4 * (176 - k).
struct crash_record_s {
	crash_info_s info;
	uint32_t istack[CRASH_STACK_WORDS];
	uint32_t ustack[CRASH_STACK_WORDS];
};

static_assert(offsetof(crash_info_s, current_regs) == 4, "record layout");
static_assert(offsetof(crash_info_s, lineno) == 8, "record layout");
static_assert(offsetof(crash_info_s, pid) == 12, "record layout");
static_assert(offsetof(crash_info_s, regs) == 16, "record layout");
static_assert(offsetof(crash_info_s, fault_regs) == 228, "record layout");
static_assert(offsetof(crash_info_s, user_stack) == 252, "record layout");
static_assert(offsetof(crash_info_s, interrupt_stack) == 264, "record layout");
static_assert(offsetof(crash_info_s, name) == 276, "record layout");
static_assert(offsetof(crash_info_s, filename) == 301, "record layout");
static_assert(sizeof(crash_info_s) == 344, "record layout");
static_assert(offsetof(crash_record_s, istack) == 344, "record layout");
static_assert(offsetof(crash_record_s, ustack) == 1752, "record layout");
static_assert(sizeof(crash_record_s) == 3160, "record layout");

#ifdef __cplusplus
extern "C" {
#endif

// 0 when a record is pending; 1 when the record file exists but was never
// written (it is re-armed); -ENOENT when it cannot be opened, -EIO when its
// descriptor cannot be read.
int hardfault_check_status(const char *caller);

// Deletes the record: 0, or -EIO.
int hardfault_rearm(const char *caller);

// Adds one to the reboot counter (or sets it to 0 with `reset`) and returns
// the new count; -EIO when the counter cannot be read or written.
int hardfault_increment_reboot(const char *caller, bool reset);

// Writes the record as text to `fd` (HARDFAULT_FILE_FORMAT or
// HARDFAULT_DISPLAY_FORMAT) and re-arms the capture afterwards when asked and
// all went well. 0, or -EINVAL (format), -ENOENT (no record file), -EIO.
int hardfault_write(const char *caller, int fd, int format, bool rearm);

// Writes the record to the SD card, appends it to the interrupted flight log
// and re-arms the capture (see the command's "commit").
int hardfault_commit(const char *caller);

// The command: check, rearm, commit, count, reset.
int hardfault_log_main(int argc, char *argv[]);

#ifdef __cplusplus
}
#endif
