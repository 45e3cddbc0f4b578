// The gps module: receiver tasks, the port, publication, correction data
// injection and the communication dump.

#include "gps.hpp"

#include <lib/parameters/param.h>
#include <tav_platform_common/getopt.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/module_usage.h>
#include <tav_platform_common/posix.h>
#include <tav_platform_common/serial.h>
#include <tav_platform_common/tasks.h>

#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

// Holds back the secondary receiver: publish() drops its position records until the main one has
// published once.
tav::atomic_bool GPS::_is_gps_main_advertised{false};
// Set by the secondary's task once its object exists and cleared when its run() returns.
// instantiate() and the destructor poll it to learn that the secondary has started or ended.
tav::atomic<GPS *> GPS::_secondary_instance{nullptr};

namespace
{
constexpr uint8_t DRV_GPS_DEVTYPE_UBX = 0xA5;
constexpr hrt_abstime RATE_INTERVAL_US = 5000000;
constexpr hrt_abstime RTCM_SILENT_US = 5000000;
// Bounds the work of one handleInjectDataTopic() call, so a busy correction source cannot keep
// pollOrRead() from reading the receiver.
constexpr int MAX_INJECTIONS_PER_CALL = 8;
// 400 looks of 2.5 ms make a wait of about 1 s.
constexpr unsigned SECONDARY_START_LOOKS = 400;   // every 2.5 ms
// 100 looks of 20 ms make a wait of about 2 s.
constexpr unsigned SECONDARY_STOP_LOOKS = 100;    // every 20 ms

// A parameter's value, or `fallback` when it does not exist.
template<typename T>
T param_value(const char *name, T fallback)
{
	T v = fallback;
	const param_t p = param_find(name);

	if (p == PARAM_INVALID || param_get(p, &v) != 0) {
		return fallback;
	}

	return v;
}

int32_t param_int(const char *name, int32_t fallback) { return param_value<int32_t>(name, fallback); }
float param_float(const char *name, float fallback) { return param_value<float>(name, fallback); }

// Boards without a case of their own, such as unknown, u_blox5 and u_blox10, get the general UBX
// type.
uint8_t device_type_of(GPSDriverUBX::Board board)
{
	switch (board) {
	case GPSDriverUBX::Board::u_blox6: return 0xA6;

	case GPSDriverUBX::Board::u_blox7: return 0xA7;

	case GPSDriverUBX::Board::u_blox8: return 0xA8;

	case GPSDriverUBX::Board::u_blox9: return 0xA9;

	case GPSDriverUBX::Board::u_blox9_F9P: return 0xAA;

	default: return DRV_GPS_DEVTYPE_UBX;
	}
}

// The start options of both receivers.
struct StartOptions {
	const char *device{nullptr};
	const char *device_secondary{nullptr};
	int baudrate_main{0};
	int baudrate_secondary{0};
	GPSHelper::Interface interface{GPSHelper::Interface::UART};
	GPSHelper::Interface interface_secondary{GPSHelper::Interface::UART};
	gps_driver_mode_t mode{gps_driver_mode_t::None};
};

// The match is exact and case-sensitive; on failure *out keeps its earlier value.
bool parse_interface(const char *text, GPSHelper::Interface *out)
{
	if (strcmp(text, "spi") == 0) {
		*out = GPSHelper::Interface::SPI;
		return true;
	}

	if (strcmp(text, "uart") == 0) {
		*out = GPSHelper::Interface::UART;
		return true;
	}

	return false;
}

// False (with the error logged) when an option is wrong.
bool parse_options(int argc, char *argv[], StartOptions *o)
{
	// Parsing starts at index 1 because argv[0] is the verb. Callers whose argv begins with the
	// task name must shift it first, as run_secondary_task() does.
	int myoptind = 1;
	const char *myoptarg = nullptr;
	int ch;
	// Errors are gathered rather than returned at once, so one run logs every wrong option.
	bool error = false;

	while ((ch = tav_getopt(argc, argv, "b:d:e:g:i:j:p:", &myoptind, &myoptarg)) != EOF) {
		switch (ch) {
		case 'b':
			if (tav_get_parameter_value(myoptarg, o->baudrate_main) != 0) {
				TAV_ERR("baudrate parsing failed");
				error = true;
			}

			break;

		case 'g':
			if (tav_get_parameter_value(myoptarg, o->baudrate_secondary) != 0) {
				TAV_ERR("baudrate parsing failed");
				error = true;
			}

			break;

		case 'd':
			o->device = myoptarg;
			break;

		case 'e':
			o->device_secondary = myoptarg;
			break;

		case 'i':
			if (!parse_interface(myoptarg, &o->interface)) {
				TAV_ERR("unknown interface: %s", myoptarg);
				error = true;
			}

			break;

		case 'j':
			if (!parse_interface(myoptarg, &o->interface_secondary)) {
				TAV_ERR("unknown interface for secondary: %s", myoptarg);
				error = true;
			}

			break;

		case 'p':
			if (strcmp(myoptarg, "ubx") == 0) {
				o->mode = gps_driver_mode_t::UBX;

			} else {
				TAV_ERR("unknown protocol: %s", myoptarg);
				error = true;
			}

			break;

		default:
			TAV_WARN("unrecognized flag");
			error = true;
			break;
		}
	}

	// This check has to come before the rates are cast to unsigned in instantiate() and
	// run_secondary_task(), where -1 would turn into 4294967295. Zero is accepted and means that
	// no rate is configured.
	if (o->baudrate_main < 0 || o->baudrate_main > 3000000 || o->baudrate_secondary < 0
	    || o->baudrate_secondary > 3000000) {
		TAV_ERR("baudrate parsing failed");
		error = true;
	}

	return !error;
}

// A null or empty path counts as unusable, so callers can pass an option that was never given.
bool device_usable(const char *device)
{
	return device != nullptr && device[0] != '\0' && tav_access(device, R_OK | W_OK) == 0;
}

} // namespace

GPS::GPS(const char *path, gps_driver_mode_t mode, GPSHelper::Interface interface, Instance instance,
	 unsigned configured_baudrate) :
	Device(MODULE_NAME),
	_configured_baudrate(configured_baudrate),
	_mode(mode),
	_interface(interface),
	_instance(instance)
{
	strncpy(_port, path, sizeof(_port) - 1);
	// strncpy() writes no terminator when the path fills the buffer, so the last byte is set by
	// hand.
	_port[sizeof(_port) - 1] = '\0';

	// NAN marks a heading as absent; 0 would read as a real direction.
	_report_gps_pos.heading = NAN;
	_report_gps_pos.heading_offset = NAN;

	// The record exists only when the parameter is not 0. Elsewhere a null _p_report_sat_info is
	// the sign that satellite output is off.
	if (param_int("GPS_SAT_INFO", 0) != 0) {
		_sat_info = new satellite_info_s();
		_p_report_sat_info = _sat_info;
	}

	if (_interface == GPSHelper::Interface::UART) {
		set_device_bus_type(device::Device::DeviceBusType_SERIAL);
		const size_t len = strlen(_port);
		const char last = len > 0 ? _port[len - 1] : '0';
		// The bus number is the last digit of the port name: /dev/ttyS3 gives 3 and /dev/ttyS12
		// gives 2. A name that does not end in a digit gives 0.
		set_device_bus(last >= '0' && last <= '9' ? (uint8_t)(last - '0') : 0);

	} else {
		set_device_bus_type(device::Device::DeviceBusType_SPI);
	}

	set_device_type(DRV_GPS_DEVTYPE_UBX);

	// A protocol given at start wins over the parameter. A parameter value other than 1 leaves the
	// mode at None, which the line after this block turns into automatic selection.
	if (_mode == gps_driver_mode_t::None) {
		const int32_t proto = param_int(_instance == Instance::Main ? "GPS_1_PROTOCOL" : "GPS_2_PROTOCOL", 1);

		if (proto == 1) {
			_mode = gps_driver_mode_t::UBX;
		}
	}

	_mode_auto = _mode == gps_driver_mode_t::None;
}

GPS::~GPS()
{
	// The main object stops the secondary but does not delete it, because the secondary's task
	// deletes its own object. The wait ends when that task clears the pointer, or after about 2 s
	// if it does not.
	if (_instance == Instance::Main) {
		GPS *secondary = _secondary_instance.load();

		if (secondary != nullptr) {
			secondary->request_stop();

			for (unsigned i = 0; i < SECONDARY_STOP_LOOKS && _secondary_instance.load() != nullptr; i++) {
				usleep(20000);
			}
		}
	}

	// Each of these may still be null, for example when run() never got as far as creating a
	// helper, and delete ignores null.
	delete _helper;
	delete _sat_info;
	delete _dump_to_device;
	delete _dump_from_device;

	if (_serial_fd >= 0) {
		tav_close(_serial_fd);
	}
}

// ---- callbacks from the protocol driver ----

int GPS::callback(GPSCallbackType type, void *data1, int data2, void *user)
{
	// user is the `this` pointer that run() gave to the driver's constructor.
	GPS *gps = static_cast<GPS *>(user);

	switch (type) {
	case GPSCallbackType::readDeviceData: {
			int timeout = 0;
			// The buffer works both ways: on entry its first bytes hold the timeout as an int, and
			// on return it holds the data read. The timeout is copied out before the read
			// overwrites it, with memcpy() because a byte buffer need not be aligned for an int.
			memcpy(&timeout, data1, sizeof(timeout));
			const int num_read = gps->pollOrRead(static_cast<uint8_t *>(data1), (size_t)data2, timeout);

			if (num_read > 0) {
				gps->dumpGpsData(static_cast<uint8_t *>(data1), (size_t)num_read, gps_dump_comm_mode_t::Full, false);
			}

			return num_read;
		}

	case GPSCallbackType::writeDeviceData:
		// The dump is made before the write, so it shows what the driver tried to send even if the
		// write fails.
		gps->dumpGpsData(static_cast<uint8_t *>(data1), (size_t)data2, gps_dump_comm_mode_t::Full, true);
		return (int)tav_write(gps->_serial_fd, data1, (size_t)data2);

	case GPSCallbackType::setBaudrate:
		return gps->setBaudrate((unsigned)data2);

	case GPSCallbackType::gotRTCMMessage:
		gps->publishRTCMCorrections(static_cast<uint8_t *>(data1), (size_t)data2);
		gps->dumpGpsData(static_cast<uint8_t *>(data1), (size_t)data2, gps_dump_comm_mode_t::RTCM, false);
		return 0;

	case GPSCallbackType::gotRelativePositionMessage:
		// The record arrives as an untyped pointer, so its size is checked before the cast; a
		// record of another size is dropped.
		if (data2 == (int)sizeof(sensor_gnss_relative_s)) {
			gps->publishRelativePosition(*static_cast<sensor_gnss_relative_s *>(data1));
		}

		return 0;

	case GPSCallbackType::surveyInStatus:
		return 0;

	case GPSCallbackType::setClock:
		gps->setClock(*static_cast<timespec *>(data1));
		return 0;
	}

	return 0;
}

void GPS::setClock(const timespec &t)
{
	timespec rtc{};
	clock_gettime(CLOCK_REALTIME, &rtc);
	const int64_t diff = (int64_t)t.tv_sec - (int64_t)rtc.tv_sec;

	// Only whole seconds are compared, and small differences are left alone so that the system
	// clock does not keep jumping. A difference of 4 s changes nothing; 5 s in either direction
	// sets the clock.
	if (diff > 4 || diff < -4) {
		clock_settime(CLOCK_REALTIME, &t);
	}
}

// Returns the number of bytes read, 0 when nothing arrived in time, or a negative value on error.
// Correction data is forwarded here too, so writing it needs no thread of its own.
int GPS::pollOrRead(uint8_t *buf, size_t buf_length, int timeout_ms)
{
	if (_helper != nullptr && _helper->shouldInjectRTCM()) {
		handleInjectDataTopic();
	}

	tav_pollfd_struct_t fds[1] {};
	fds[0].fd = _serial_fd;
	fds[0].events = TAV_POLLIN;

	// The wait is cut to 50 ms even when the caller allows more, so that control returns soon and
	// the next call can forward new correction data. A result of 0 therefore does not mean that
	// the caller's full timeout has passed.
	const int ret = tav_poll(fds, 1, timeout_ms < 50 ? timeout_ms : 50);

	if (ret <= 0) {
		return ret;
	}

	// poll() can also wake for an error or a hang-up, with no data to read.
	if (!(fds[0].revents & TAV_POLLIN)) {
		return -1;
	}

	// Let a few characters gather rather than reading them one by one.
	int waiting = 0;
	constexpr int character_count = 32;

	if (tav_ioctl(_serial_fd, FIONREAD, (unsigned long)&waiting) != 0 || waiting < character_count) {
		const unsigned baud = _baudrate > 0 ? _baudrate : 115200;
		// With 8N1 framing a character takes ten bits on the wire, so baud / 10 is the number of
		// characters per second. At 115200 baud the sleep is 32000000 / 11520 = 2777 us; at 9600
		// it is 33333 us. An unknown rate of 0 is replaced by 115200, which also avoids a division
		// by zero.
		usleep((useconds_t)((uint64_t)character_count * 1000000ull / (baud / 10)));
	}

	const ssize_t n = tav_read(_serial_fd, buf, buf_length);

	if (n > 0) {
		_num_bytes_read += (unsigned)n;
	}

	return (int)n;
}

int GPS::setBaudrate(unsigned baud)
{
	switch (baud) {
	case 9600:
	case 19200:
	case 38400:
	case 57600:
	case 115200:
	case 230400:
	case 460800:
	case 921600:
		break;

	default:
		TAV_ERR("ERR: unknown baudrate: %u", baud);
		// An unlisted rate is refused before the port is touched, so the old settings and
		// _baudrate stay in force.
		return -EINVAL;
	}

	struct termios uart_config;
	tcgetattr(_serial_fd, &uart_config);

	// Raw port: no input or output processing, no echo, no signals, 8N1
	// without flow control.
	uart_config.c_iflag &= ~(IGNBRK | BRKINT | ICRNL | INLCR | PARMRK | INPCK | ISTRIP | IXON | IXOFF | IGNCR);
	uart_config.c_oflag &= ~OPOST;
	uart_config.c_lflag &= ~(ECHO | ECHONL | ICANON | IEXTEN | ISIG);
	// CSIZE covers all the character size bits, so it must be cleared before CS8 is set on the
	// next line.
	uart_config.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS | CSIZE);
	uart_config.c_cflag |= CS8 | CLOCAL | CREAD;

	int termios_state;

	if ((termios_state = cfsetispeed(&uart_config, baud)) < 0) {
		TAV_ERR("ERR: %d (cfsetispeed)", termios_state);
		return -1;
	}

	if ((termios_state = cfsetospeed(&uart_config, baud)) < 0) {
		TAV_ERR("ERR: %d (cfsetospeed)", termios_state);
		return -1;
	}

	if ((termios_state = tcsetattr(_serial_fd, TCSANOW, &uart_config)) < 0) {
		TAV_ERR("ERR: %d (tcsetattr)", termios_state);
		return -1;
	}

	// Stored only after the port has taken the new rate, since pollOrRead() works out its sleep
	// from it.
	_baudrate = baud;
	return 0;
}

// ---- correction data ----

bool GPS::injectData(const uint8_t *data, size_t len)
{
	dumpGpsData(data, len, gps_dump_comm_mode_t::Full, true);
	// Returns true only if every byte was accepted. tcdrain() blocks until the output has been
	// sent, so the time spent here grows with the length of the data.
	const ssize_t written = tav_write(_serial_fd, data, len);
	tcdrain(_serial_fd);
	return written == (ssize_t)len;
}

void GPS::handleInjectDataTopic()
{
	const hrt_abstime now = hrt_absolute_time();
	gps_inject_data_s msg;
	bool have_msg = false;

	// Look for a source when the one in use has been silent.
	if (now - _last_rtcm_injection_time > RTCM_SILENT_US || _last_rtcm_injection_time == 0) {
		for (uint8_t i = 0; i < gps_inject_data_s::MAX_INSTANCES; i++) {
			gps_inject_data_s candidate;

			// Sources are tried in index order, and the first with a new message less than 5 s old
			// is chosen. update() takes the message from the subscription, so it is kept in msg
			// for the loop below; otherwise the first message of a new source would be lost.
			if (_orb_inject_data_sub[i].update(&candidate) && now - candidate.timestamp < RTCM_SILENT_US) {
				_selected_rtcm_instance = i;
				msg = candidate;
				have_msg = true;
				break;
			}
		}
	}

	uORB::Subscription &sub = _orb_inject_data_sub[_selected_rtcm_instance];

	for (int count = 0; count < MAX_INJECTIONS_PER_CALL; count++) {
		if (!have_msg) {
			have_msg = sub.update(&msg);
		}

		if (!have_msg) {
			break;
		}

		// Cleared so that the next pass fetches a new message instead of injecting this one again.
		have_msg = false;

		// Never feed a receiver its own output.
		if (msg.device_id != get_device_id()) {
			// The length comes from another publisher, so it is limited to the array before it is
			// used for reading.
			const size_t len = msg.len <= sizeof(msg.data) ? msg.len : sizeof(msg.data);
			injectData(msg.data, len);
			_last_rate_rtcm_injection_count++;
			// Only messages that were passed on move this time forward. A source that carries
			// nothing but this receiver's own output therefore counts as silent, and the search
			// starts again.
			_last_rtcm_injection_time = hrt_absolute_time();
		}
	}
}

void GPS::publishRTCMCorrections(const uint8_t *data, size_t len)
{
	gps_inject_data_s rec{};
	rec.timestamp = hrt_absolute_time();
	rec.device_id = get_device_id();
	// The flag marks a message split over several records and is the same in each of its parts. A
	// message one byte longer than the array gives two records, the second with len 1; an empty
	// one gives none.
	rec.flags = len > sizeof(rec.data) ? 1 : 0;

	for (size_t written = 0; written < len;) {
		const size_t chunk = len - written < sizeof(rec.data) ? len - written : sizeof(rec.data);
		memcpy(rec.data, data + written, chunk);
		rec.len = (uint16_t)chunk;
		_gps_inject_data_pub.publish(rec);
		written += chunk;
	}
}

// ---- communication dump ----

void GPS::initializeCommunicationDump()
{
	const int32_t mode = param_int("GPS_DUMP_COMM", 0);

	if (mode != 1 && mode != 2) {
		return;
	}

	_dump_from_device = new gps_dump_s();
	_dump_to_device = new gps_dump_s();

	if (_dump_from_device == nullptr || _dump_to_device == nullptr) {
		TAV_ERR("failed to allocated dump data");
		delete _dump_from_device;
		delete _dump_to_device;
		_dump_from_device = _dump_to_device = nullptr;
		return;
	}

	_dump_from_device->len = 0;
	_dump_to_device->len = 0;
	_dump_communication_pub.advertise();
	// The parameter value is cast straight to the enum, so the numbers 1 and 2 must keep matching
	// its enumerators.
	_dump_communication_mode = (gps_dump_comm_mode_t)mode;
}

void GPS::dumpGpsData(const uint8_t *data, size_t len, gps_dump_comm_mode_t mode, bool msg_to_gps_device)
{
	// Each direction gathers bytes in a buffer of its own, and a record goes out only when that
	// buffer is full. The remainder stays there for the next call, so a record may hold the end of
	// one message and the start of another.
	gps_dump_s *dump = msg_to_gps_device ? _dump_to_device : _dump_from_device;

	// The mode must be exactly the one selected: with RTCM dumping on, ordinary traffic is
	// skipped, and the reverse.
	if (mode != _dump_communication_mode || dump == nullptr) {
		return;
	}

	dump->instance = (uint8_t)_instance;

	while (len > 0) {
		size_t write_len = len;

		if (write_len > sizeof(dump->data) - dump->len) {
			write_len = sizeof(dump->data) - dump->len;
		}

		memcpy(dump->data + dump->len, data, write_len);
		data += write_len;
		dump->len = (uint8_t)(dump->len + write_len);
		len -= write_len;

		if (dump->len >= sizeof(dump->data)) {
			if (msg_to_gps_device) {
				// The top bit of len marks data sent to the receiver: a length of 79 would be
				// published as 79 + 128 = 207. The array must stay shorter than 128 bytes to leave
				// that bit free.
				dump->len |= 1 << 7;
			}

			dump->timestamp = hrt_absolute_time();
			_dump_communication_pub.publish(*dump);
			dump->len = 0;
		}
	}
}

// ---- the task ----

void GPS::run()
{
	float heading_offset = param_float("GPS_YAW_OFFSET", 0.f) * (float)M_PI / 180.f;
	// Adding pi, taking the remainder and subtracting pi again brings the angle into the range
	// from -pi to pi. For 270 degrees: 4.712 + 3.142 = 7.854, the remainder is 1.571, and the
	// result is -1.571, or -90 degrees.
	heading_offset = fmodf(heading_offset + (float)M_PI, 2.f * (float)M_PI);

	// fmodf() keeps the sign of its first argument, so a negative remainder needs one more turn.
	// For -270 degrees the remainder is -1.571, which becomes 4.712 and ends as 1.571, or 90
	// degrees.
	if (heading_offset < 0.f) {
		heading_offset += 2.f * (float)M_PI;
	}

	heading_offset -= (float)M_PI;

	const int32_t dynamic_model = param_int("GPS_UBX_DYNMODEL", 7);
	const int32_t ubx_mode_param = param_int("GPS_UBX_MODE", 0);
	const bool main = _instance == Instance::Main;
	GPSDriverUBX::UBXMode ubx_mode = GPSDriverUBX::UBXMode::Normal;

	// Values 1 and 3 describe a pair of receivers: the main one becomes the rover and the
	// secondary one its moving base. The other cases treat both alike, and an unlisted value
	// leaves Normal.
	switch (ubx_mode_param) {
	case 1: ubx_mode = main ? GPSDriverUBX::UBXMode::RoverWithMovingBase : GPSDriverUBX::UBXMode::MovingBase; break;

	case 2: ubx_mode = GPSDriverUBX::UBXMode::MovingBase; break;

	case 3: ubx_mode = main ? GPSDriverUBX::UBXMode::RoverWithMovingBaseUART1 : GPSDriverUBX::UBXMode::MovingBaseUART1;
		break;

	case 4: ubx_mode = GPSDriverUBX::UBXMode::MovingBaseUART1; break;

	case 5: ubx_mode = GPSDriverUBX::UBXMode::RoverWithStaticBaseUart2; break;

	default: break;
	}

	// The parameters in this function are read once, before the loop, so a change takes effect
	// only when the task is started again.
	const int32_t uart2_baudrate = param_int("GPS_UBX_BAUD2", 57600);
	const int32_t gnss_systems = param_int(main ? "GPS_1_GNSS" : "GPS_2_GNSS", 0);
	const int32_t interface_protocols = param_int("GPS_UBX_CFG_INTF", 0);

	initializeCommunicationDump();

	// Each pass builds a new driver, opens the port, configures the receiver and then receives
	// until something fails. Any failure leads to the end of the pass, where the port is closed
	// for a fresh start.
	while (!should_exit()) {
		delete _helper;
		_helper = nullptr;

		if (_serial_fd < 0) {
			// O_NOCTTY keeps the serial port from becoming the controlling terminal of the
			// process.
			_serial_fd = tav_open(_port, O_RDWR | O_NOCTTY);

			if (_serial_fd < 0) {
				TAV_ERR("failed to open %s err: %d", _port, errno);
				usleep(1000000);
				continue;
			}
		}

		if (_mode_auto) {
			_mode = gps_driver_mode_t::UBX;
		}

		GPSDriverUBX *ubx = new GPSDriverUBX(_interface, &GPS::callback, this, &_report_gps_pos, _p_report_sat_info,
						     (uint8_t)dynamic_model, heading_offset, uart2_baudrate, ubx_mode);
		_helper = ubx;
		// Back to the general type until configure() has found the board, as the previous pass may
		// have set a more specific one.
		set_device_type(DRV_GPS_DEVTYPE_UBX);

		// configure() receives _baudrate by reference and may change it. Starting from the
		// configured value each time keeps a rate found in an earlier pass from being taken as a
		// fixed setting.
		_baudrate = _configured_baudrate;
		GPSHelper::GPSConfig config{};
		// The receiver's RTCM output is not supported here: the RTCM dump mode
		// records nothing from the receiver and the solution comes as usual.
		config.output_mode = GPSHelper::OutputMode::GPS;
		config.gnss_systems = (GPSHelper::GNSSSystemsMask)gnss_systems;
		config.interface_protocols = (GPSHelper::InterfaceProtocolsMask)interface_protocols;

		if (_helper->configure(_baudrate, config) == 0) {
			// Clears whatever was written to the record during configuration. The heading must be
			// set to NAN again afterwards, because zeroed memory would read as a valid heading of
			// 0.
			memset(&_report_gps_pos, 0, sizeof(_report_gps_pos));
			_report_gps_pos.heading = NAN;
			_report_gps_pos.heading_offset = heading_offset;
			_helper->resetUpdateRates();
			set_device_type(device_type_of(ubx->board()));

			// The two rover modes with a moving base are given 1300 ms for a result before the
			// receiver counts as lost; the others get 500 ms.
			const int receive_timeout = (ubx_mode == GPSDriverUBX::UBXMode::RoverWithMovingBase
						     || ubx_mode == GPSDriverUBX::UBXMode::RoverWithMovingBaseUART1) ? 1300 : 500;
			hrt_abstime last_rate_measurement = hrt_absolute_time();
			unsigned last_rate_count = 0;
			int helper_ret;

			// receive() runs before the exit check, so a stop request can take one full receive to
			// be noticed, and the result of that last call is not published.
			while ((helper_ret = _helper->receive((unsigned)receive_timeout)) > 0 && !should_exit()) {
				if (helper_ret & 1) {
					publish();
					last_rate_count++;
				}

				if (_p_report_sat_info && (helper_ret & 2)) {
					publishSatelliteInfo();
				}

				// Resets run here, in the receiver's own task, so that the helper is not used for
				// a reset while it is receiving.
				reset_if_scheduled();

				const hrt_abstime now = hrt_absolute_time();

				if (now - last_rate_measurement > RATE_INTERVAL_US) {
					// Time is in microseconds. The real time passed is used, not the nominal 5 s:
					// 52 records in 5.2 s give 10 Hz.
					const float dt = (float)(now - last_rate_measurement) / 1e6f;
					_rate = (float)last_rate_count / dt;
					_rate_rtcm_injection = (float)_last_rate_rtcm_injection_count / dt;
					_rate_reading = (unsigned)((float)_num_bytes_read / dt);
					last_rate_measurement = now;
					last_rate_count = 0;
					_last_rate_rtcm_injection_count = 0;
					_num_bytes_read = 0;
					_helper->storeUpdateRates();
					_helper->resetUpdateRates();
				}

				// Set only after a positive receive(), so a receiver that was configured but sends
				// nothing never shows as OK.
				_healthy = true;
			}

			if (_healthy) {
				_healthy = false;
				_rate = 0.f;
				_rate_rtcm_injection = 0.f;
			}
		}

		if (_serial_fd >= 0) {
			tav_close(_serial_fd);
			// The descriptor is marked as closed so that the next pass opens the port again and
			// the destructor does not close it twice.
			_serial_fd = -1;
		}

		usleep(500000);
	}

	TAV_INFO("exiting");
}

void GPS::reset_if_scheduled()
{
	int expected = _scheduled_reset.load();

	// The exchange clears the request only if it is still the one just loaded. If Cold was loaded
	// and Hot is stored before the exchange, the exchange fails and Hot waits for the next call; a
	// plain store would wipe it out.
	if (expected == (int)GPSRestartType::None
	    || !_scheduled_reset.compare_exchange(&expected, (int)GPSRestartType::None)) {
		return;
	}

	const int ret = _helper->reset((GPSRestartType)expected);

	// -1 is kept apart from other negative results: it means that the driver has no such reset,
	// not that one was tried and failed.
	if (ret == -1) {
		TAV_INFO("Reset is not supported on this device.");

	} else if (ret < 0) {
		TAV_INFO("Reset failed.");

	} else {
		TAV_INFO("Reset succeeded.");
	}
}

void GPS::schedule_reset(GPSRestartType restart_type)
{
	// This only leaves a request for the receiver's task, so it can be called from another thread.
	// There is one slot, so a later request replaces one not yet served.
	_scheduled_reset.store((int)restart_type);

	if (_instance == Instance::Main) {
		GPS *secondary = _secondary_instance.load();

		if (secondary != nullptr) {
			secondary->schedule_reset(restart_type);
		}
	}
}

void GPS::publish()
{
	if (_instance == Instance::Main || _is_gps_main_advertised.load()) {
		_report_gps_pos.device_id = get_device_id();
		_report_gps_pos.selected_rtcm_instance = _selected_rtcm_instance;
		_report_gps_pos.rtcm_injection_rate = _rate_rtcm_injection;
		_report_gps_pos_pub.publish(_report_gps_pos);
		// Heading is only valid in the record it came with.
		_report_gps_pos.heading = NAN;
		_is_gps_main_advertised.store(true);

		// Warnings are tied to a change of state, so a lasting condition is logged once and not
		// with each record. The state is stored for harmless values too, so a return to a bad
		// state warns again.
		if (_report_gps_pos.spoofing_state != _spoofing_state) {
			if (_report_gps_pos.spoofing_state >= sensor_gps_s::SPOOFING_STATE_INDICATED) {
				TAV_WARN("GPS spoofing detected! (state: %d)", (int)_report_gps_pos.spoofing_state);
			}

			_spoofing_state = _report_gps_pos.spoofing_state;
		}

		if (_report_gps_pos.jamming_state != _jamming_state) {
			if (_report_gps_pos.jamming_state > sensor_gps_s::JAMMING_STATE_WARNING) {
				TAV_WARN("GPS jamming detected! (state: %d) (indicator: %d)", (int)_report_gps_pos.jamming_state,
					 (int)_report_gps_pos.jamming_indicator);
			}

			_jamming_state = _report_gps_pos.jamming_state;
		}
	}
}

void GPS::publishSatelliteInfo()
{
	// Only the main receiver's satellites are published; the secondary's record is filled but goes
	// nowhere.
	if (_instance == Instance::Main && _p_report_sat_info != nullptr) {
		_report_sat_info_pub.publish(*_p_report_sat_info);
	}
}

void GPS::publishRelativePosition(sensor_gnss_relative_s &gnss_relative)
{
	gnss_relative.device_id = get_device_id();
	// The time of publication replaces any timestamp the driver has set.
	gnss_relative.timestamp = hrt_absolute_time();
	_sensor_gnss_relative_pub.publish(gnss_relative);
}

// ---- the command ----

int GPS::print_status()
{
	TAV_INFO_RAW(_instance == Instance::Main ? "Main GPS\n" : "\nSecondary GPS\n");
	TAV_INFO_RAW("protocol: UBX\n");
	TAV_INFO_RAW("status: %s, port: %s, baudrate: %u\n", _healthy ? "OK" : "NOT OK", _port, _baudrate);
	TAV_INFO_RAW("sat info: %s\n", _p_report_sat_info != nullptr ? "enabled" : "disabled");
	TAV_INFO_RAW("rate reading: \t\t%6u B/s\n", _rate_reading);

	// A zero timestamp means that no position has arrived since the record was last cleared, so
	// there are no rates or values worth printing.
	if (_report_gps_pos.timestamp != 0) {
		if (_helper != nullptr) {
			TAV_INFO_RAW("rate position: \t\t%6.2f Hz\n", (double)_helper->getPositionUpdateRate());
			TAV_INFO_RAW("rate velocity: \t\t%6.2f Hz\n", (double)_helper->getVelocityUpdateRate());
		}

		TAV_INFO_RAW("rate publication:\t\t%6.2f Hz\n", (double)_rate);
		TAV_INFO_RAW("rate RTCM injection:\t%6.2f Hz\n", (double)_rate_rtcm_injection);
		print_message(ORB_ID(sensor_gps), _report_gps_pos);
	}

	if (_instance == Instance::Main) {
		GPS *secondary = _secondary_instance.load();

		if (secondary != nullptr) {
			// The main instance prints the secondary's status after its own. The call goes no
			// deeper, because the secondary fails the Main check above.
			secondary->print_status();
		}
	}

	return 0;
}

int GPS::task_spawn(int argc, char *argv[])
{
	StartOptions o;

	// The options are checked here, before a task exists, so that a mistake is reported straight
	// to the caller. The new task does not see this local result and parses the same argv again in
	// instantiate().
	if (!parse_options(argc, argv, &o)) {
		return -1;
	}

	if (!device_usable(o.device)) {
		TAV_ERR("invalid device (-d) %s", o.device ? o.device : "");
		return -1;
	}

	if (o.device_secondary != nullptr && !device_usable(o.device_secondary)) {
		TAV_ERR("invalid secondary device (-e) %s", o.device_secondary);
		return -1;
	}

	_task_id = tav_task_spawn_cmd("gps", SCHED_DEFAULT, TASK_PRIORITY, TASK_STACK, run_trampoline, argv);

	if (_task_id < 0) {
		_task_id = -1;
		return -errno;
	}

	// The main task may first wait up to 1 s for the secondary's.
	return wait_until_running(2000);
}

GPS *GPS::instantiate(int argc, char *argv[])
{
	StartOptions o;

	if (!parse_options(argc, argv, &o)) {
		return nullptr;
	}

	GPS *gps = new GPS(o.device, o.mode, o.interface, Instance::Main, (unsigned)o.baudrate_main);

	if (gps != nullptr && o.device_secondary != nullptr) {
		// The secondary's task parses the same options (argv[0] is the verb).
		const int task = tav_task_spawn_cmd("gps", SCHED_DEFAULT, TASK_PRIORITY, TASK_STACK, &GPS::run_secondary_task, argv);

		if (task < 0) {
			TAV_ERR("failed to start the secondary GPS task");

		} else {
			unsigned i = 0;

			// Waits until the secondary's task has stored its object, at most about 1 s. On a
			// timeout the error is logged and the main receiver goes on alone.
			for (; i < SECONDARY_START_LOOKS && _secondary_instance.load() == nullptr; i++) {
				usleep(2500);
			}

			if (_secondary_instance.load() == nullptr) {
				TAV_ERR("Timed out while waiting for thread to start");
			}
		}
	}

	return gps;
}

int GPS::run_secondary_task(int argc, char *argv[])
{
	StartOptions o;

	// Skip the task name.
	if (!parse_options(argc - 1, argv + 1, &o) || !device_usable(o.device_secondary)) {
		TAV_ERR("invalid secondary device (-e) %s", o.device_secondary ? o.device_secondary : "");
		return -1;
	}

	GPS *gps = new GPS(o.device_secondary, o.mode, o.interface_secondary, Instance::Secondary,
			   (unsigned)o.baudrate_secondary);
	// Stored before run(), because instantiate() is waiting for it and run() does not return until
	// the receiver stops.
	_secondary_instance.store(gps);
	gps->run();
	// Cleared before the delete, so that a later load yields null and not a deleted object. This
	// also ends the wait in the main object's destructor.
	_secondary_instance.store(nullptr);
	delete gps;
	return 0;
}

int GPS::custom_command(int argc, char *argv[])
{
	if (argc >= 1 && strcmp(argv[0], "reset") == 0) {
		if (!is_running()) {
			TAV_INFO("not running");
			return 1;
		}

		GPSRestartType type = GPSRestartType::None;

		if (argc >= 2) {
			if (strcmp(argv[1], "cold") == 0) { type = GPSRestartType::Cold; }

			else if (strcmp(argv[1], "warm") == 0) { type = GPSRestartType::Warm; }

			else if (strcmp(argv[1], "hot") == 0) { type = GPSRestartType::Hot; }
		}

		// A missing or unknown reset type leaves None and falls through to the usage text. Any
		// other value proves that argv[1] exists, so it can be printed below.
		if (type != GPSRestartType::None) {
			GPS *gps = get_instance();

			if (gps != nullptr) {
				// Only queues the reset. The receiver's task carries it out after a successful
				// receive() and logs the outcome there.
				gps->schedule_reset(type);
			}

			TAV_INFO("Resetting GPS - %s", argv[1]);
			return 0;
		}
	}

	return print_usage("unknown command");
}

int GPS::print_usage(const char *reason)
{
	if (reason) {
		TAV_WARN("%s", reason);
	}

	PRINT_MODULE_USAGE_NAME("gps", "driver");
	PRINT_MODULE_USAGE_COMMAND_DESCR("start", "Start the driver");
	PRINT_MODULE_USAGE_PARAM_STRING('d', "/dev/ttyS3", "<file:dev>", "GPS device", true);
	PRINT_MODULE_USAGE_PARAM_INT('b', 0, 0, 3000000, "Baudrate (can also be p:<param_name>)", true);
	PRINT_MODULE_USAGE_PARAM_STRING('e', nullptr, "<file:dev>", "Optional secondary GPS device", true);
	PRINT_MODULE_USAGE_PARAM_INT('g', 0, 0, 3000000, "Baudrate (secondary GPS, can also be p:<param_name>)", true);
	PRINT_MODULE_USAGE_PARAM_STRING('i', "uart", "spi|uart", "GPS interface", true);
	PRINT_MODULE_USAGE_PARAM_STRING('j', "uart", "spi|uart", "secondary GPS interface", true);
	PRINT_MODULE_USAGE_PARAM_STRING('p', nullptr, "ubx|mtk|ash|eml|fem|nmea", "GPS Protocol (default=auto select)", true);
	PRINT_MODULE_USAGE_COMMAND_DESCR("stop", "Stop the driver");
	PRINT_MODULE_USAGE_COMMAND_DESCR("status", "print status info");
	PRINT_MODULE_USAGE_COMMAND_DESCR("reset", "Reset GPS device");
	PRINT_MODULE_USAGE_ARG("cold|warm|hot", "Specify reset type", false);
	// The result serves as the command's exit code: 0 when help was asked for without a reason, 1
	// when a reason reports an error.
	return reason == nullptr ? 0 : 1;
}

extern "C" int gps_main(int argc, char *argv[])
{
	return GPS::main(argc, argv);
}
