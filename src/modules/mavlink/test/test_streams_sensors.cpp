// The sensor streams on a link: IMUs, pressure, GPS, hygrometers and the magnetometer
// calibration report.

#include "stream_test.h"

#include <drivers/drv_hrt.h>
#include <parameters/param.h>
#include <uORB/topics/differential_pressure.h>
#include <uORB/topics/estimator_selector_status.h>
#include <uORB/topics/estimator_sensor_bias.h>
#include <uORB/topics/sensor_baro.h>
#include <uORB/topics/sensor_gps.h>
#include <uORB/topics/sensor_hygrometer.h>
#include <uORB/topics/sensor_mag.h>
#include <uORB/topics/sensor_selection.h>
#include <uORB/topics/vehicle_air_data.h>
#include <uORB/topics/vehicle_imu.h>
#include <uORB/topics/vehicle_imu_status.h>
#include <uORB/topics/vehicle_magnetometer.h>

#include <cmath>

namespace
{

using mavlink_stream_test::publish;

// Feeds sensor samples to the link through uORB and checks the decoded messages for unit
// conversion, rounding, limits, markers for unknown values and the choice of sensor instance. The
// helpers build an IMU interval and a magnetometer sample under a given device id; the ids tie
// selection, bias and calibration records to a sensor, while the instance passed to publish
// decides which stream or message id it belongs to. Samples stay in their topics between steps, so
// biases and status records keep acting after one publish, and some cases depend on their order.
class SensorStreams : public mavlink_stream_test::StreamTest
{
protected:
	// An IMU interval of 10 ms with 1 g on z and 0.5 rad/s about x (and `gyro_x` more).
	static vehicle_imu_s imu(uint32_t accel_id, float gyro_x = 0.5f)
	{
		vehicle_imu_s r{};
		r.timestamp = hrt_absolute_time();
		// One millisecond before the publication time, so a test can tell which of the two times a
		// message carries.
		r.timestamp_sample = r.timestamp - 1000;
		r.accel_device_id = accel_id;
		r.gyro_device_id = accel_id + 1;
		r.delta_velocity_dt = 10000;
		r.delta_angle_dt = 10000;
		// The topic holds the change over the interval, not a rate: -0.0980665 m/s over 10 ms is
		// -9.80665 m/s² again after the division by the interval.
		r.delta_velocity[2] = -9.80665f * 0.01f;
		// gyro_x is the whole rate: 40 rad/s becomes 0.4 rad in 10 ms.
		r.delta_angle[0] = gyro_x * 0.01f;
		return r;
	}

	static vehicle_magnetometer_s magnetometer(uint32_t id, float x)
	{
		vehicle_magnetometer_s m{};
		m.timestamp = hrt_absolute_time();
		m.device_id = id;
		m.magnetometer_ga[0] = x;
		m.magnetometer_ga[1] = 0.1f;
		m.magnetometer_ga[2] = -0.4f;
		return m;
	}
};

TEST_F(SensorStreams, HighresImuOfTheSelectedImuLessTheBiases)
{
	sensor_selection_s selection{};
	selection.timestamp = hrt_absolute_time();
	// Matches the IMU that goes out on instance 1 below, so the stream has to find its IMU by
	// device id and not by instance number.
	selection.accel_device_id = 2000;
	publish(ORB_ID(sensor_selection), selection);
	estimator_selector_status_s selector{};
	// Names the estimator instance whose biases count; the bias record below is on instance 0.
	selector.primary_instance = 0;
	publish(ORB_ID(estimator_selector_status), selector);
	estimator_sensor_bias_s bias{};
	bias.accel_device_id = 2000;
	bias.accel_bias[2] = 0.19f;
	// The selected IMU's gyroscope has the id 2001, from imu(2000), so the 0.3 rad/s must not be
	// subtracted from its 0.5.
	bias.gyro_device_id = 7;   // another gyroscope: its bias stays out
	bias.gyro_bias[0] = 0.3f;
	bias.mag_device_id = 301;
	bias.mag_bias[0] = 0.05f;
	publish(ORB_ID(estimator_sensor_bias), bias);
	publish(ORB_ID(vehicle_magnetometer), magnetometer(300, 0.2f), 0);
	publish(ORB_ID(vehicle_magnetometer), magnetometer(301, 0.25f), 1);
	vehicle_air_data_s air{};
	air.timestamp = hrt_absolute_time();
	air.baro_pressure_pa = 95000.0f;
	air.baro_alt_meter = 540.0f;
	air.baro_temp_celcius = 18.5f;
	publish(ORB_ID(vehicle_air_data), air);
	differential_pressure_s diff{};
	diff.timestamp = hrt_absolute_time();
	diff.differential_pressure_pa = 150.0f;
	publish(ORB_ID(differential_pressure), diff);
	publish(ORB_ID(vehicle_imu), imu(1000), 0);   // not the selected one
	const vehicle_imu_s selected = imu(2000);
	publish(ORB_ID(vehicle_imu), selected, 1);
	stream("HIGHRES_IMU");
	auto msgs = run(50000, MAVLINK_MSG_ID_HIGHRES_IMU, mavlink_msg_highres_imu_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].time_usec, selected.timestamp_sample);
	EXPECT_NEAR(msgs[0].zacc, -9.80665f - 0.19f, 1e-4f);
	EXPECT_NEAR(msgs[0].xgyro, 0.5f, 1e-5f);
	// The estimator uses the second magnetometer: the stream follows it.
	EXPECT_NEAR(msgs[0].xmag, 0.25f - 0.05f, 1e-6f);
	EXPECT_EQ(msgs[0].ymag, 0.1f);
	EXPECT_NEAR(msgs[0].abs_pressure, 950.0f, 1e-3f);   // hPa
	EXPECT_NEAR(msgs[0].diff_pressure, 1.5f, 1e-6f);
	EXPECT_EQ(msgs[0].pressure_alt, 540.0f);
	EXPECT_EQ(msgs[0].temperature, 18.5f);
	// One bit for each field with news: 0x1FF for acceleration, rates and magnetic field, 0x1A00
	// for pressure, pressure altitude and temperature, 0x400 for the differential pressure.
	EXPECT_EQ(msgs[0].fields_updated, 0x1FF | 0x1A00 | 0x400);
	EXPECT_EQ(msgs[0].id, 0);

	// Only the unselected IMU: nothing. Then the IMU alone, and with the followed
	// magnetometer's news (the first one's news is not).
	publish(ORB_ID(vehicle_imu), imu(1000), 0);
	EXPECT_TRUE(run(50000, MAVLINK_MSG_ID_HIGHRES_IMU).empty());
	publish(ORB_ID(vehicle_magnetometer), magnetometer(300, 0.2f), 0);
	publish(ORB_ID(vehicle_imu), imu(2000), 1);
	msgs = run(50000, MAVLINK_MSG_ID_HIGHRES_IMU, mavlink_msg_highres_imu_decode);
	ASSERT_EQ(msgs.size(), 1u);
	// The six bits of acceleration and rates. The news from magnetometer 300 sets no bit, since
	// the stream follows 301.
	EXPECT_EQ(msgs[0].fields_updated, 0x3F);
	publish(ORB_ID(vehicle_magnetometer), magnetometer(301, 0.3f), 1);
	publish(ORB_ID(vehicle_imu), imu(2000), 1);
	msgs = run(50000, MAVLINK_MSG_ID_HIGHRES_IMU, mavlink_msg_highres_imu_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].fields_updated, 0x1FF);
	// The bias published at the start still applies: 0.3 - 0.05 = 0.25.
	EXPECT_NEAR(msgs[0].xmag, 0.25f, 1e-6f);

	// An interval of 0 gives no rate rather than an infinite one.
	vehicle_imu_s broken = imu(2000);
	broken.delta_velocity_dt = 0;
	publish(ORB_ID(vehicle_imu), broken, 1);
	msgs = run(50000, MAVLINK_MSG_ID_HIGHRES_IMU, mavlink_msg_highres_imu_decode);
	ASSERT_EQ(msgs.size(), 1u);
	// The acceleration counts as 0 and the bias is still subtracted, which leaves -0.19.
	EXPECT_NEAR(msgs[0].zacc, -0.19f, 1e-6f);
}

TEST_F(SensorStreams, ScaledImuUnitsAndTemperature)
{
	struct Case {
		const char *name;
		float accel_temp, gyro_temp, mag_temp;
		bool with_status;
		int16_t temperature;
	};
	// First the case without a status record of the IMU: no other test publishes one for
	// the third IMU.
	const Case cases[] = {
		{"without an IMU status, the magnetometer's", 0.0f, 0.0f, 21.0f, false, 2100},
		{"exactly 0 °C is sent as 1", 0.0f, 30.0f, 20.0f, true, 1},
		{"the gyroscope's without the accelerometer's", NAN, 36.555f, 20.0f, true, 3656},
		{"the magnetometer's last", NAN, NAN, -12.5f, true, -1250},
		{"none", NAN, NAN, NAN, true, 0},
		{"a hot sensor stays within the field", 400.0f, NAN, NAN, true, INT16_MAX},
	};
	stream("SCALED_IMU3");
	run(50000, MAVLINK_MSG_ID_SCALED_IMU3);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);

		if (c.with_status) {
			vehicle_imu_status_s status{};
			status.timestamp = hrt_absolute_time();
			status.temperature_accel = c.accel_temp;
			status.temperature_gyro = c.gyro_temp;
			publish(ORB_ID(vehicle_imu_status), status, 2);
		}

		sensor_mag_s mag{};
		mag.timestamp = hrt_absolute_time();
		mag.device_id = 9;
		mag.x = 0.21f;
		mag.y = -40.0f;   // beyond ±32.767 gauss
		mag.z = 0.5f;
		mag.temperature = c.mag_temp;
		publish(ORB_ID(sensor_mag), mag, 2);
		publish(ORB_ID(vehicle_imu), imu(5000, 40.0f), 2);
		const auto msgs = run(50000, MAVLINK_MSG_ID_SCALED_IMU3, mavlink_msg_scaled_imu3_decode);
		ASSERT_EQ(msgs.size(), 1u);
		EXPECT_EQ(msgs[0].temperature, c.temperature);
		EXPECT_EQ(msgs[0].zacc, -1000);      // 1 g in mG
		EXPECT_EQ(msgs[0].xgyro, INT16_MAX);  // 40 rad/s does not fit in mrad/s
		EXPECT_EQ(msgs[0].xmag, 210);
		// -40 gauss would be -40000 mG and is held at -32768 instead of wrapping round to a
		// positive value.
		EXPECT_EQ(msgs[0].ymag, INT16_MIN);
		EXPECT_EQ(msgs[0].zmag, 500);
	}
}

TEST_F(SensorStreams, ScaledImuStreamsReadTheirOwnInstance)
{
	struct Case {
		const char *name;
		uint32_t msgid;
		int instance;
	};
	const Case cases[] = {
		{"SCALED_IMU", MAVLINK_MSG_ID_SCALED_IMU, 0},
		{"SCALED_IMU2", MAVLINK_MSG_ID_SCALED_IMU2, 1},
		{"SCALED_IMU3", MAVLINK_MSG_ID_SCALED_IMU3, 2},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		stream(c.name);
		run(50000, c.msgid);

		for (int i = 0; i < 3; i++) {
			// The three IMUs share one device id and differ in rate: 0.1, 0.2 and 0.3 rad/s. The
			// 100, 200 or 300 mrad/s in the message thus shows which instance the stream read.
			publish(ORB_ID(vehicle_imu), imu(100, 0.1f * (float)(i + 1)), i);
		}

		// One decoder serves the three ids because the messages have the same fields in the same
		// layout.
		const auto msgs = run(50000, c.msgid, mavlink_msg_scaled_imu_decode);
		ASSERT_EQ(msgs.size(), 1u);
		EXPECT_EQ(msgs[0].xgyro, 100 * (c.instance + 1));

		// The magnetometer alone is news too.
		sensor_mag_s mag{};
		mag.timestamp = hrt_absolute_time();
		mag.timestamp_sample = mag.timestamp;
		mag.x = 0.5f;
		publish(ORB_ID(sensor_mag), mag, c.instance);
		EXPECT_EQ(run(50000, c.msgid).size(), 1u);
		remove_stream(c.name);
	}
}

TEST_F(SensorStreams, ScaledPressureInHectopascal)
{
	sensor_baro_s baro{};
	baro.timestamp = hrt_absolute_time();
	baro.timestamp_sample = baro.timestamp - 2000;
	baro.pressure = 101325.0f;
	baro.temperature = 21.456f;
	publish(ORB_ID(sensor_baro), baro, 0);
	differential_pressure_s diff{};
	diff.timestamp = hrt_absolute_time();
	diff.differential_pressure_pa = 120.0f;
	diff.temperature = NAN;
	publish(ORB_ID(differential_pressure), diff);
	stream("SCALED_PRESSURE");
	auto msgs = run(50000, MAVLINK_MSG_ID_SCALED_PRESSURE, mavlink_msg_scaled_pressure_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_NEAR(msgs[0].press_abs, 1013.25f, 1e-3f);
	// 21.456 °C is rounded to 2146 hundredths, not cut to 2145.
	EXPECT_EQ(msgs[0].temperature, 2146);
	EXPECT_NEAR(msgs[0].press_diff, 1.2f, 1e-6f);
	EXPECT_EQ(msgs[0].temperature_press_diff, 0);   // unknown
	// The time of the measurement, 2 ms before the publication.
	EXPECT_EQ(msgs[0].time_boot_ms, (uint32_t)(baro.timestamp_sample / 1000));

	// The baro queues its samples: the newest goes out.
	for (int i = 0; i < 3; i++) {
		// 1000, 1001 and 1002 hPa wait together before the next run. The last one alone goes out,
		// and the empty run at the end shows that the older two do not follow later.
		baro.pressure = 100000.0f + 100.0f * (float)i;
		publish(ORB_ID(sensor_baro), baro, 0);
	}

	msgs = run(50000, MAVLINK_MSG_ID_SCALED_PRESSURE, mavlink_msg_scaled_pressure_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_NEAR(msgs[0].press_abs, 1002.0f, 1e-3f);
	EXPECT_TRUE(run(50000, MAVLINK_MSG_ID_SCALED_PRESSURE).empty());
}

TEST_F(SensorStreams, GpsRawIntFieldsAndTheNoGpsMessage)
{
	sensor_gps_s gps{};
	gps.timestamp = hrt_absolute_time();
	gps.fix_type = 3;
	gps.lat = 471234567;
	gps.lon = 87654321;
	gps.alt = 488123;
	gps.alt_ellipsoid = 535000;
	gps.hdop = 0.87f;
	gps.vdop = 1.25f;
	gps.eph = 1.5f;
	gps.epv = 2.25f;
	gps.s_variance_m_s = 0.3f;
	gps.vel_m_s = 12.34f;
	gps.cog_rad = -0.5f;
	gps.satellites_used = 14;
	gps.heading = 0.0f;
	gps.heading_accuracy = 0.01f;
	publish(ORB_ID(sensor_gps), gps, 0);
	stream("GPS_RAW_INT", 10.0f);
	auto msgs = run(150000, MAVLINK_MSG_ID_GPS_RAW_INT, mavlink_msg_gps_raw_int_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].time_usec, gps.timestamp);
	EXPECT_EQ(msgs[0].fix_type, 3);
	EXPECT_EQ(msgs[0].lat, 471234567);
	EXPECT_EQ(msgs[0].alt, 488123);
	EXPECT_EQ(msgs[0].alt_ellipsoid, 535000);
	// The message's eph and epv are the dilutions hdop and vdop times 100. The topic's eph and
	// epv, in metres, go to h_acc and v_acc in millimetres.
	EXPECT_EQ(msgs[0].eph, 87);
	EXPECT_EQ(msgs[0].epv, 125);
	EXPECT_EQ(msgs[0].vel, 1234);
	EXPECT_EQ(msgs[0].cog, 33135);   // -0.5 rad wrapped: 331.35°
	EXPECT_EQ(msgs[0].satellites_visible, 14);
	EXPECT_EQ(msgs[0].h_acc, 1500u);
	EXPECT_EQ(msgs[0].v_acc, 2250u);
	EXPECT_EQ(msgs[0].vel_acc, 300u);
	EXPECT_EQ(msgs[0].yaw, 36000);    // north: 0 means no heading
	// 0.01 rad is 0.5729578°, in units of 1e-5° and cut, not rounded.
	EXPECT_EQ(msgs[0].hdg_acc, 57295u);

	struct Case {
		const char *name;
		float vel, cog, heading;
		uint16_t msg_vel, msg_cog, msg_yaw;
	};
	// 65535 marks an unknown speed or course, so 1000 m/s, which is 100000 cm/s, stops at 65534. A
	// course of 7 rad is 401.07° and wraps to 41.07°. A heading of -0.01 rad becomes 359.43°. One
	// of -1e-6 rad rounds to 36000 and has to stay there, because a yaw of 0 would say that there
	// is no heading.
	const Case cases[] = {
		{"unknown speed and course, no heading", NAN, NAN, NAN, UINT16_MAX, UINT16_MAX, 0},
		{"negative speed", -1.0f, 0.0f, 1.5707964f, UINT16_MAX, 0, 9000},
		{"too fast for the field", 1000.0f, 7.0f, -0.01f, 65534, 4107, 35943},
		{"a heading that rounds to north", 5.0f, 0.0f, -1e-6f, 500, 0, 36000},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		gps.timestamp = hrt_absolute_time();
		gps.vel_m_s = c.vel;
		gps.cog_rad = c.cog;
		gps.heading = c.heading;
		publish(ORB_ID(sensor_gps), gps, 0);
		msgs = run(150000, MAVLINK_MSG_ID_GPS_RAW_INT, mavlink_msg_gps_raw_int_decode);
		ASSERT_EQ(msgs.size(), 1u);
		EXPECT_EQ(msgs[0].vel, c.msg_vel);
		EXPECT_EQ(msgs[0].cog, c.msg_cog);
		EXPECT_EQ(msgs[0].yaw, c.msg_yaw);
		// Without a heading its accuracy is 0 as well, although the sample still holds 0.01 rad.
		EXPECT_EQ(msgs[0].hdg_acc, std::isfinite(c.heading) ? 57295u : 0u);
	}

	// The receiver falls silent: one no-GPS message a second.
	msgs = run(3500000, MAVLINK_MSG_ID_GPS_RAW_INT, mavlink_msg_gps_raw_int_decode);
	ASSERT_EQ(msgs.size(), 3u);

	// The last position must not live on in these messages: fix, position and time are 0, and the
	// other fields hold their markers for "unknown", 65535 or 255 by field width.
	for (const mavlink_gps_raw_int_t &m : msgs) {
		EXPECT_EQ(m.fix_type, 0);
		EXPECT_EQ(m.lat, 0);
		EXPECT_EQ(m.time_usec, 0u);
		EXPECT_EQ(m.eph, UINT16_MAX);
		EXPECT_EQ(m.epv, UINT16_MAX);
		EXPECT_EQ(m.vel, UINT16_MAX);
		EXPECT_EQ(m.cog, UINT16_MAX);
		EXPECT_EQ(m.satellites_visible, 255);
	}
}

TEST_F(SensorStreams, HygrometerSensorPerInstance)
{
	stream("HYGROMETER_SENSOR");
	run(50000, MAVLINK_MSG_ID_HYGROMETER_SENSOR);
	sensor_hygrometer_s h{};
	h.timestamp = hrt_absolute_time();
	h.temperature = 23.456f;
	h.humidity = 45.5f;
	publish(ORB_ID(sensor_hygrometer), h, 0);
	h.temperature = -5.0f;
	h.humidity = 250.0f;
	publish(ORB_ID(sensor_hygrometer), h, 1);
	auto msgs = run(50000, MAVLINK_MSG_ID_HYGROMETER_SENSOR, mavlink_msg_hygrometer_sensor_decode);
	ASSERT_EQ(msgs.size(), 2u);
	EXPECT_EQ(msgs[0].id, 0);
	EXPECT_EQ(msgs[0].temperature, 2346);
	// Whole percent, with 45.5 rounded up. The 250 % of the second sensor passes unchanged: the
	// stream does not limit humidity to 100.
	EXPECT_EQ(msgs[0].humidity, 46);
	EXPECT_EQ(msgs[1].id, 1);
	EXPECT_EQ(msgs[1].temperature, -500);
	EXPECT_EQ(msgs[1].humidity, 250);

	// News from one instance sends that instance alone; the reading kept by instance 0 is not
	// repeated.
	publish(ORB_ID(sensor_hygrometer), h, 1);
	msgs = run(50000, MAVLINK_MSG_ID_HYGROMETER_SENSOR, mavlink_msg_hygrometer_sensor_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].id, 1);
}

TEST_F(SensorStreams, MagCalReportAfterAParameterChangeForCalibratedMagnetometers)
{
	// An ASSERT in a lambda leaves the lambda and not the test: a failed set is reported, but the
	// lines after the call still run.
	auto set_float = [](const char *name, float v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; };
	const int32_t id = 0x20102;
	ASSERT_EQ(param_set(param_find("CAL_MAG1_ID"), &id), 0);
	set_float("CAL_MAG1_XOFF", 0.1f);
	set_float("CAL_MAG1_YOFF", -0.2f);
	set_float("CAL_MAG1_ZOFF", 0.3f);
	set_float("CAL_MAG1_XSCALE", 1.1f);
	set_float("CAL_MAG1_YSCALE", 0.9f);
	set_float("CAL_MAG1_ZSCALE", 1.2f);
	set_float("CAL_MAG1_XODIAG", 0.05f);
	set_float("CAL_MAG1_YODIAG", -0.04f);
	set_float("CAL_MAG1_ZODIAG", 0.03f);
	// Added after the calibration is set, so those parameter changes are not news to the stream.
	// The first samples below therefore bring no report.
	stream("MAG_CAL_REPORT");
	run(50000, MAVLINK_MSG_ID_MAG_CAL_REPORT);

	// A sample of the calibrated magnetometer on instance 2 and of one without a slot.
	sensor_mag_s mag{};
	mag.timestamp = hrt_absolute_time();
	mag.device_id = 0x30303;
	publish(ORB_ID(sensor_mag), mag, 0);
	mag.device_id = (uint32_t)id;
	publish(ORB_ID(sensor_mag), mag, 2);
	EXPECT_TRUE(run(50000, MAVLINK_MSG_ID_MAG_CAL_REPORT).empty()) << "no parameter change yet";

	publish(ORB_ID(sensor_mag), mag, 2);
	mag.device_id = 0x30303;
	publish(ORB_ID(sensor_mag), mag, 0);
	// The change that releases the report. Both magnetometers have fresh samples by now, but the
	// one with the id 0x30303 matches no calibration slot and gets no message.
	set_float("CAL_MAG1_XOFF", 0.15f);
	const auto msgs = run(50000, MAVLINK_MSG_ID_MAG_CAL_REPORT, mavlink_msg_mag_cal_report_decode);
	ASSERT_EQ(msgs.size(), 1u);
	// The instance the sample came from, not the number of the calibration slot, which is 1.
	EXPECT_EQ(msgs[0].compass_id, 2);
	EXPECT_EQ(msgs[0].cal_status, MAG_CAL_SUCCESS);
	// The value just set, not the 0.1 from the start: the calibration is read again after the
	// change.
	EXPECT_NEAR(msgs[0].ofs_x, 0.15f, 1e-6f);
	EXPECT_NEAR(msgs[0].ofs_y, -0.2f, 1e-6f);
	EXPECT_NEAR(msgs[0].ofs_z, 0.3f, 1e-6f);
	EXPECT_NEAR(msgs[0].diag_x, 1.1f, 1e-6f);
	EXPECT_NEAR(msgs[0].diag_y, 0.9f, 1e-6f);
	EXPECT_NEAR(msgs[0].diag_z, 1.2f, 1e-6f);
	EXPECT_NEAR(msgs[0].offdiag_x, 0.05f, 1e-6f);
	EXPECT_NEAR(msgs[0].offdiag_y, -0.04f, 1e-6f);
	EXPECT_NEAR(msgs[0].offdiag_z, 0.03f, 1e-6f);
	EXPECT_EQ(msgs[0].orientation_confidence, 1.0f);
	EXPECT_EQ(msgs[0].scale_factor, 1.0f);
	EXPECT_EQ(msgs[0].old_orientation, msgs[0].new_orientation);
	EXPECT_EQ(msgs[0].autosaved, 0);
}

} // namespace
