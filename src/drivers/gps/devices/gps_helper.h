#pragma once

// The base of the GNSS protocol drivers: the interface the gps module drives
// (configure, receive, reset) and the services a driver reaches the module
// through (a callback for port reads and writes, the baud rate, the clock,
// relative position records), plus the update-rate counters.

#include <drivers/drv_hrt.h>
#include <uORB/topics/sensor_gnss_relative.h>

#include <stdint.h>
#include <time.h>

enum class GPSCallbackType {
	// data1: buffer whose first int holds the read timeout (ms), data2: its length. Result: bytes read, < 0 error.
	readDeviceData = 0,
	// data1: bytes, data2: count. Result: bytes written.
	writeDeviceData,
	// data2: the baud rate. Result: 0 or an error.
	setBaudrate,
	// data1: an RTCM frame, data2: its length.
	gotRTCMMessage,
	// data1: a sensor_gnss_relative_s, data2: its size.
	gotRelativePositionMessage,
	// data1: a survey-in status record.
	surveyInStatus,
	// data1: a timespec with the receiver's UTC time.
	setClock,
};

typedef int (*GPSCallbackPtr)(GPSCallbackType type, void *data1, int data2, void *user);

enum class GPSRestartType : int {
	None = 0,
	Hot = 1,
	Warm = 2,
	Cold = 3,
};

class GPSHelper
{
public:
	enum class OutputMode : uint8_t {
		GPS = 0,        // navigation solution only
		GPSAndRTCM = 1, // navigation solution and RTCM output
		RTCM = 2,       // base station: RTCM output only
	};

	enum class Interface : uint8_t {
		UART = 0,
		SPI = 1,
	};

	enum class GNSSSystemsMask : int32_t {
		RECEIVER_DEFAULTS = 0,
		ENABLE_GPS = 1 << 0,
		ENABLE_SBAS = 1 << 1,
		ENABLE_GALILEO = 1 << 2,
		ENABLE_BEIDOU = 1 << 3,
		ENABLE_GLONASS = 1 << 4,
	};

	enum class InterfaceProtocolsMask : int32_t {
		ALL_DISABLED = 0,
		I2C_IN_PROT_UBX = 1 << 0,
		I2C_IN_PROT_NMEA = 1 << 1,
		I2C_IN_PROT_RTCM3X = 1 << 2,
		I2C_OUT_PROT_UBX = 1 << 3,
		I2C_OUT_PROT_NMEA = 1 << 4,
		I2C_OUT_PROT_RTCM3X = 1 << 5,
	};

	struct GPSConfig {
		OutputMode output_mode;
		GNSSSystemsMask gnss_systems;
		InterfaceProtocolsMask interface_protocols;
	};

	GPSHelper(GPSCallbackPtr callback, void *callback_user) : _callback(callback), _callback_user(callback_user) {}
	virtual ~GPSHelper() = default;

	GPSHelper(const GPSHelper &) = delete;
	GPSHelper &operator=(const GPSHelper &) = delete;

	// Finds and configures the receiver; `baudrate` is in/out (0: find it). 0 on success.
	virtual int configure(unsigned &baudrate, const GPSConfig &config) = 0;

	// Reads and parses until a solution is complete or `timeout_ms` passed.
	// Bit 0: position updated, bit 1: satellite info updated; < 1 error or timeout.
	virtual int receive(unsigned timeout_ms) = 0;

	// 0 on success, -1 when the receiver cannot be reset.
	virtual int reset(GPSRestartType restart_type)
	{
		(void)restart_type;
		return -1;
	}

	// False when corrections must not be written to this receiver.
	virtual bool shouldInjectRTCM() { return true; }

	float getPositionUpdateRate() const { return _rate_lat_lon; }
	float getVelocityUpdateRate() const { return _rate_vel; }
	void resetUpdateRates();
	void storeUpdateRates();

	// WGS-84 earth-centred coordinates (m) to latitude, longitude (degrees)
	// and height above the ellipsoid (m).
	static void ECEF2lla(double ecef_x, double ecef_y, double ecef_z, double &latitude, double &longitude,
			     float &altitude);

protected:
	// Reads up to `len` bytes within `timeout_ms`; `buf` must hold at least an int.
	int read(uint8_t *buf, int len, int timeout_ms);
	int write(const void *buf, int len);
	int setBaudrate(int baudrate);
	void gotRelativePositionMessage(sensor_gnss_relative_s &message);
	void setClock(timespec &t);
	int callback(GPSCallbackType type, void *data1, int data2)
	{
		return _callback(type, data1, data2, _callback_user);
	}

	GPSCallbackPtr _callback{nullptr};
	void *_callback_user{nullptr};

	uint8_t _rate_count_lat_lon{0};
	uint8_t _rate_count_vel{0};

	float _rate_lat_lon{0.f};
	float _rate_vel{0.f};

	hrt_abstime _interval_rate_start{0};
};
