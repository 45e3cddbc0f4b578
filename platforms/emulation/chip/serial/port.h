#pragma once

// The serial ports' two kinds: a UART and the USB serial device, each a
// variant of the port core (port_core.h).

#include "uart_port.h"
#include "usb_cdc_port.h"
