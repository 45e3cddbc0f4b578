#pragma once

// Serial ports of the board's OS ("/dev/ttyS0".."/dev/ttyS9", "/dev/ttyACM0"):
// what the firmware uses beyond read, write, poll and <termios.h>.
//
// Speeds: cfsetspeed, cfsetispeed and cfsetospeed take the rate in bit/s as a
// plain integer, so any rate can be set (100000 for SBUS, 420000 for CRSF,
// 2500000, ...). A port has one rate for both directions, so each of the
// three calls sets it. The <termios.h> B-constants are accepted as well and
// stand for the rates they name. cfgetispeed and cfgetospeed answer the rate
// in bit/s.
//
// The line setting comes from c_cflag (CSIZE, PARENB, PARODD, CSTOPB,
// CRTSCTS) and output processing from c_oflag (OPOST with ONLCR turns "\n"
// into "\r\n"); input processing honours ICRNL, INLCR and IGNCR.
//
// Ioctls (tav_ioctl): FIONREAD (int *: bytes waiting to be read) and:

#include <sys/ioctl.h>

// Signal inversion: arg is a value, SER_INVERT_ENABLED_RX and/or _TX.
#define TIOCSINVERT      0x7401
// The inversion in force: arg is an int * that gets the SER_INVERT_* flags.
#define TIOCGINVERT      0x7402
// Single-wire (half-duplex) mode: arg is a value, SER_SINGLEWIRE_* flags.
// The transmit pin then carries both directions, and the port's receiver
// hears what the port sends.
#define TIOCSSINGLEWIRE  0x7403
// The single-wire flags in force: arg is an int *.
#define TIOCGSINGLEWIRE  0x7404
// Free bytes in the transmit buffer: arg is an int *.
#define FIONSPACE        0x7405

#define SER_INVERT_ENABLED_RX    (1 << 0)
#define SER_INVERT_ENABLED_TX    (1 << 1)

#define SER_SINGLEWIRE_ENABLED   (1 << 0)
#define SER_SINGLEWIRE_PULLUP    (1 << 1)
#define SER_SINGLEWIRE_PULLDOWN  (1 << 2)
#define SER_SINGLEWIRE_PUSHPULL  (1 << 3)
