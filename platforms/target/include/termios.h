/*
 * Defines the settings record, its flag bits and the calls on it. A caller usually reads the
 * settings with tcgetattr(), changes the record with the cf calls or the flags, and writes it back
 * with tcsetattr(); the cf calls take no descriptor and work on the record alone.
 */
#pragma once

// Terminal settings of the OS's serial ports. Speeds are plain rates in
// bit/s; the B-constants name the common ones.

#include <sys/types.h>

typedef uint32_t tcflag_t;
typedef uint8_t cc_t;
typedef uint32_t speed_t;

#define NCCS 12
// VMIN and VTIME are indexes into c_cc, not flags.
#define VMIN  0
#define VTIME 1

struct termios {
	tcflag_t c_iflag;
	tcflag_t c_oflag;
	tcflag_t c_cflag;
	tcflag_t c_lflag;
	cc_t c_cc[NCCS];
	// One field holds the speed, so the record cannot keep different input and output rates.
	speed_t c_speed;
};

// c_iflag
#define IGNBRK (1u << 0)
#define BRKINT (1u << 1)
#define IGNPAR (1u << 2)
#define PARMRK (1u << 3)
#define INPCK  (1u << 4)
#define ISTRIP (1u << 5)
#define INLCR  (1u << 6)
#define IGNCR  (1u << 7)
#define ICRNL  (1u << 8)
#define IXON   (1u << 9)
#define IXOFF  (1u << 10)

// c_oflag
#define OPOST (1u << 0)
#define ONLCR (1u << 1)

// c_cflag
#define CSIZE   (3u << 0)
// The sizes are codes in a two-bit field, so clear CSIZE before setting one: CS6 | CS7 gives 3,
// which is CS8.
#define CS5     (0u << 0)
#define CS6     (1u << 0)
#define CS7     (2u << 0)
#define CS8     (3u << 0)
#define CSTOPB  (1u << 2)
#define CREAD   (1u << 3)
#define PARENB  (1u << 4)
// Selects odd parity, and matters only with PARENB set.
#define PARODD  (1u << 5)
#define HUPCL   (1u << 6)
#define CLOCAL  (1u << 7)
#define CRTSCTS (1u << 8)

// c_lflag
#define ISIG   (1u << 0)
#define ICANON (1u << 1)
#define ECHO   (1u << 2)
#define ECHOE  (1u << 3)
#define ECHOK  (1u << 4)
#define ECHONL (1u << 5)
#define NOFLSH (1u << 6)
#define IEXTEN (1u << 7)

#define B0       0u
#define B9600    9600u
#define B19200   19200u
#define B38400   38400u
#define B57600   57600u
#define B115200  115200u
#define B230400  230400u
#define B460800  460800u
#define B921600  921600u

#define TCSANOW   0
#define TCSADRAIN 1
#define TCSAFLUSH 2

#define TCIFLUSH  0
#define TCOFLUSH  1
#define TCIOFLUSH 2

#ifdef __cplusplus
extern "C" {
#endif

int tcgetattr(int fd, struct termios *termiosp);
int tcsetattr(int fd, int options, const struct termios *termiosp);
int tcflush(int fd, int queue);
int tcdrain(int fd);
int cfsetspeed(struct termios *termiosp, speed_t speed);
int cfsetispeed(struct termios *termiosp, speed_t speed);
int cfsetospeed(struct termios *termiosp, speed_t speed);
speed_t cfgetispeed(const struct termios *termiosp);
speed_t cfgetospeed(const struct termios *termiosp);
void cfmakeraw(struct termios *termiosp);

#ifdef __cplusplus
}
#endif
