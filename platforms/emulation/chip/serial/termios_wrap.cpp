// The termios calls of firmware code. In an emulated task they act on the
// task's emulated descriptors (through the driver's ioctls) and take speeds
// as plain rates, as the board's OS does; outside any task the host's own
// calls answer.
#include <emulation/chip/termios_codes.h>

#include <emulation/os/kernel.h>

#include <cerrno>
#include <tav_platform_common/posix.h>

extern "C" {
// Splits the termios calls by caller: a __wrap_ function turns a task's call into a driver ioctl
// or a change to the struct, and passes a host thread's call to its __real_ twin. The names follow
// the linker's --wrap option, which redirects calls to these symbols. Speeds pass through kCodes
// in both directions, so the B codes in c_cflag and the plain rates in c_ispeed and c_ospeed are
// written together by set_rate and read back by rate_of.
int __real_tcgetattr(int fd, struct termios *t);
int __real_tcsetattr(int fd, int action, const struct termios *t);
int __real_tcflush(int fd, int queue);
int __real_tcdrain(int fd);
int __real_cfsetspeed(struct termios *t, speed_t speed);
int __real_cfsetispeed(struct termios *t, speed_t speed);
int __real_cfsetospeed(struct termios *t, speed_t speed);
speed_t __real_cfgetispeed(const struct termios *t);
speed_t __real_cfgetospeed(const struct termios *t);
}

namespace emu
{
namespace serial
{
namespace
{
struct SpeedCode {
	speed_t code;
	uint32_t rate;
};

const SpeedCode kCodes[] = {
	{B0, 0}, {B50, 50}, {B75, 75}, {B110, 110}, {B134, 134}, {B150, 150}, {B200, 200}, {B300, 300},
	{B600, 600}, {B1200, 1200}, {B1800, 1800}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600},
	{B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
	{B460800, 460800}, {B500000, 500000}, {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000},
	{B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000},
	{B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

bool in_task()
{
	return kernel::self() != nullptr;
}
} // namespace

uint32_t rate_of_speed(speed_t speed)
{
	// A value found among the codes becomes its rate; another is taken as a rate already, so
	// 250000, which has no code here, comes back unchanged.
	for (const SpeedCode &c : kCodes) {
		if (c.code == speed) {
			return c.rate;
		}
	}

	return speed;
}

speed_t code_of_rate(uint32_t rate)
{
	for (const SpeedCode &c : kCodes) {
		if (c.rate == rate) {
			return c.code;
		}
	}

	return SPEED_OTHER;
}

uint32_t rate_of(const struct termios &t)
{
	// The plain field wins because it can hold rates without a code. When it is zero the code
	// decides, and SPEED_OTHER then yields 0, as it names no rate.
	if (t.c_ospeed != 0) {
		return t.c_ospeed;
	}

	const speed_t code = t.c_cflag & CBAUD;
	return code == SPEED_OTHER ? 0 : rate_of_speed(code);
}

void set_rate(struct termios &t, uint32_t rate)
{
	const speed_t code = code_of_rate(rate);
	// Clears the output and input codes and sets both alike, leaving the other flags. For 250000
	// both become SPEED_OTHER and the rate survives in the speed fields.
	t.c_cflag = (t.c_cflag & ~(tcflag_t)(CBAUD | CIBAUD)) | code | (code << SPEED_INPUT_SHIFT);
	t.c_ispeed = rate;
	t.c_ospeed = rate;
}

} // namespace serial
} // namespace emu

using namespace emu::serial;

extern "C" {

int __wrap_tcgetattr(int fd, struct termios *t)
{
	if (!in_task()) {
		return __real_tcgetattr(fd, t);
	}

	return tav_ioctl(fd, IOC_TCGETS, (unsigned long)t);
}

int __wrap_tcsetattr(int fd, int action, const struct termios *t)
{
	if (!in_task()) {
		return __real_tcsetattr(fd, action, t);
	}

	int cmd;

	switch (action) {
	case TCSANOW: cmd = IOC_TCSETS; break;

	case TCSADRAIN: cmd = IOC_TCSETSW; break;

	case TCSAFLUSH: cmd = IOC_TCSETSF; break;

	// Refused before the descriptor is touched.
	default:
		errno = EINVAL;
		return -1;
	}

	return tav_ioctl(fd, cmd, (unsigned long)t);
}

int __wrap_tcflush(int fd, int queue)
{
	if (!in_task()) {
		return __real_tcflush(fd, queue);
	}

	return tav_ioctl(fd, IOC_TCFLSH, (unsigned long)queue);
}

int __wrap_tcdrain(int fd)
{
	if (!in_task()) {
		return __real_tcdrain(fd);
	}

	return tav_ioctl(fd, IOC_TCDRAIN, 0);
}

int __wrap_cfsetspeed(struct termios *t, speed_t speed)
{
	if (!in_task()) {
		return __real_cfsetspeed(t, speed);
	}

	set_rate(*t, rate_of_speed(speed));
	return 0;
}

int __wrap_cfsetispeed(struct termios *t, speed_t speed)
{
	// Input and output share one rate, so the later call wins: cfsetispeed 9600 then cfsetospeed
	// 57600 leaves 57600 for both.
	return in_task() ? __wrap_cfsetspeed(t, speed) : __real_cfsetispeed(t, speed);
}

int __wrap_cfsetospeed(struct termios *t, speed_t speed)
{
	return in_task() ? __wrap_cfsetspeed(t, speed) : __real_cfsetospeed(t, speed);
}

speed_t __wrap_cfgetispeed(const struct termios *t)
{
	return in_task() ? rate_of(*t) : __real_cfgetispeed(t);
}

speed_t __wrap_cfgetospeed(const struct termios *t)
{
	return in_task() ? rate_of(*t) : __real_cfgetospeed(t);
}

} // extern "C"
