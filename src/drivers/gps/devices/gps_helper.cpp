// Services of the protocol drivers' base.

#include "gps_helper.h"

#include <math.h>
#include <string.h>

void GPSHelper::resetUpdateRates()
{
	_rate_count_vel = 0;
	_rate_count_lat_lon = 0;
	_interval_rate_start = hrt_absolute_time();
}

// Turns the counts gathered since resetUpdateRates into events per second: 50 positions over 10 s
// give 50 * 1e6 / 1e7 = 5 Hz. The counters keep running, so a new interval needs a reset
// afterwards.
void GPSHelper::storeUpdateRates()
{
	const hrt_abstime elapsed = hrt_absolute_time() - _interval_rate_start;

	if (elapsed == 0) {
		return;
	}

	_rate_vel = (float)_rate_count_vel * 1e6f / (float)elapsed;
	_rate_lat_lon = (float)_rate_count_lat_lon * 1e6f / (float)elapsed;
}

int GPSHelper::read(uint8_t *buf, int len, int timeout_ms)
{
	// The callback finds the timeout in the first bytes of the buffer, and the data read then goes
	// over it, which is why buf must hold at least an int even for a shorter read.
	int request = timeout_ms;
	memcpy(buf, &request, sizeof(request));
	return callback(GPSCallbackType::readDeviceData, buf, len);
}

int GPSHelper::write(const void *buf, int len)
{
	return callback(GPSCallbackType::writeDeviceData, const_cast<void *>(buf), len);
}

int GPSHelper::setBaudrate(int baudrate)
{
	return callback(GPSCallbackType::setBaudrate, nullptr, baudrate);
}

void GPSHelper::gotRelativePositionMessage(sensor_gnss_relative_s &message)
{
	callback(GPSCallbackType::gotRelativePositionMessage, &message, sizeof(message));
}

void GPSHelper::setClock(timespec &t)
{
	callback(GPSCallbackType::setClock, &t, sizeof(t));
}

void GPSHelper::ECEF2lla(double ecef_x, double ecef_y, double ecef_z, double &latitude, double &longitude,
			 float &altitude)
{
	// Bowring's closed form on the WGS-84 ellipsoid.
	const double a = 6378137.0;
	const double b = 6356752.314245179;
	// p is the distance from the earth's axis. For (6378237, 0, 0) theta and lat come out 0, n
	// equals a, and the height is p - a = 100 m.
	const double p = sqrt(ecef_x * ecef_x + ecef_y * ecef_y);
	const double theta = atan2(ecef_z * a, p * b);
	const double st = sin(theta);
	const double ct = cos(theta);
	const double lon = atan2(ecef_y, ecef_x);
	const double lat = atan2(ecef_z + 42841.311513313565 * st * st * st, p - 42697.6727071805 * ct * ct * ct);
	const double sl = sin(lat);
	const double n = a / sqrt(1.0 - 0.0066943799901414 * sl * sl);
	const double rad_to_deg = 180.0 / M_PI;

	latitude = lat * rad_to_deg;
	longitude = lon * rad_to_deg;
	altitude = (float)(p / cos(lat) - n);
}
