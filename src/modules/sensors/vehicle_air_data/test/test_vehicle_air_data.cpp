// The air-data work item on an in-process board on the simulated clock: the
// test publishes sensor_baro as a barometer driver would and reads
// vehicle_air_data. Altitudes are checked against the standard atmosphere's
// tabulated pressures, densities against the ideal gas law.

#include <vehicle_air_data/VehicleAirData.hpp>

#include <emulation/clock.h>
#include <parameters/param.h>
#include <uORB/Publication.hpp>
#include <uORB/PublicationMulti.hpp>
#include <uORB/topics/differential_pressure.h>

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/topic_bus.h>

#include <cmath>
#include <memory>
#include <vector>

namespace
{

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("vehicle_air_data"));

constexpr uint32_t BARO_ID = 0x00600004;
constexpr uint64_t PERIOD_US = 40000;

// Dry air from the molar gas constant and molar mass (J/(kg K)).
constexpr double R_DRY_AIR = 8.314462618 / 0.0289644;

void set_float(const char *name, float v) { ASSERT_EQ(param_set_no_notification(param_find(name), &v), 0) << name; }
void set_int(const char *name, int32_t v) { ASSERT_EQ(param_set_no_notification(param_find(name), &v), 0) << name; }

class VehicleAirDataTest : public ::testing::Test
{
protected:
	void SetUp() override { ASSERT_TRUE(_baro.advertise()); }

	void TearDown() override
	{
		_item.reset();
		param_reset_all();
		emu::clock_settle();
	}

	void start()
	{
		emu::clock_run_until(hrt_absolute_time() + 2000000);
		_item = std::make_unique<sensors::VehicleAirData>();
		ASSERT_TRUE(_item->Start());
		emu::clock_settle();
		_out.records();
		_status.records();
	}

	// `n` samples, one per period, pressure(k) for the k-th.
	template<typename Pressure>
	std::vector<vehicle_air_data_s> run(int n, Pressure pressure)
	{
		std::vector<vehicle_air_data_s> out;

		for (int k = 0; k < n; k++) {
			sensor_baro_s s{};
			s.device_id = BARO_ID;
			s.pressure = pressure(k);
			s.temperature = 25.f + 0.01f * static_cast<float>(k % 5);
			s.timestamp_sample = s.timestamp = hrt_absolute_time();
			_baro.publish(s);
			emu::clock_run_until(hrt_absolute_time() + PERIOD_US);

			for (const vehicle_air_data_s &r : _out.records()) {
				out.push_back(r);
			}
		}

		return out;
	}

	static inline uORB::PublicationMulti<sensor_baro_s> _baro{ORB_ID(sensor_baro)};
	uORB::Publication<differential_pressure_s> _differential_pressure{ORB_ID(differential_pressure)};
	std::unique_ptr<sensors::VehicleAirData> _item;
	tav_test::TopicReader<vehicle_air_data_s> _out{ORB_ID(vehicle_air_data)};
	tav_test::TopicReader<sensors_status_s> _status{ORB_ID(sensors_status_baro)};
};

TEST_F(VehicleAirDataTest, AltitudeAndDensityFollowTheStandardAtmosphere)
{
	struct Case {
		const char *name;
		float measured_pa;       // what the barometer reports
		float offset_pa;         // its calibration offset
		float qnh_hpa;
		float air_temperature;   // differential-pressure temperature, NaN: none
		double altitude_m;       // standard atmosphere at the corrected pressure
		double density_temperature;
	} const cases[] = {
		{"sea level", 101325.f, 0.f, 1013.25f, NAN, 0.0, 20.0},
		{"1000 m", 89874.6f, 0.f, 1013.25f, 15.f, 1000.0, 15.0},
		{"2000 m, warm air limited", 79495.2f, 0.f, 1013.25f, 50.f, 2000.0, 35.0},
		{"5000 m, cold air limited", 54019.9f, 0.f, 1013.25f, -40.f, 5000.0, -20.0},
		{"calibration offset", 89974.6f, 100.f, 1013.25f, 0.f, 1000.0, 20.0},
		{"QNH", 100000.f, 0.f, 1000.f, NAN, 0.0, 20.0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);

		if (c.offset_pa != 0.f) {
			set_int("CAL_BARO0_ID", static_cast<int32_t>(BARO_ID));
			set_float("CAL_BARO0_OFF", c.offset_pa);
		}

		set_float("SENS_BARO_QNH", c.qnh_hpa);

		differential_pressure_s dp{};
		dp.temperature = c.air_temperature;
		dp.timestamp = hrt_absolute_time();
		_differential_pressure.publish(dp);

		start();
		const auto out = run(20, [&](int) { return c.measured_pa; });
		ASSERT_FALSE(out.empty());

		const vehicle_air_data_s &r = out.back();
		const double pressure = static_cast<double>(c.measured_pa - c.offset_pa);
		EXPECT_EQ(r.baro_device_id, BARO_ID);
		EXPECT_NEAR(r.baro_pressure_pa, pressure, 0.05);
		EXPECT_NEAR(r.baro_alt_meter, c.altitude_m, 1.0);
		EXPECT_NEAR(r.rho, pressure / R_DRY_AIR / (c.density_temperature + 273.15), 2e-3);
		EXPECT_NEAR(r.baro_temp_celcius, 25.02f, 0.02f);

		TearDown();
	}

	// The textbook value at sea level, 15 degrees: 1.225 kg/m^3.
	EXPECT_NEAR(101325.0 / R_DRY_AIR / 288.15, 1.225, 1e-3);
}

// Samples are averaged until their mean sample time lies one interval after
// that of the previous publication; the rate 0 stops the publication but not
// the vote.
TEST_F(VehicleAirDataTest, RateSetsTheAveragingInterval)
{
	struct Case {
		float rate_hz;
		size_t count;   // over 50 samples at 25 Hz
	} const cases[] = {
		{0.f, 0},
		{20.f, 33},   // a publication after one sample, then after two, in turn
		{5.f, 10},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "SENS_BARO_RATE " << c.rate_hz);
		set_float("SENS_BARO_RATE", c.rate_hz);
		start();

		const hrt_abstime t0 = hrt_absolute_time();
		// The pressure rises 1 Pa per sample: a mean pressure names its mean sample time.
		const auto out = run(50, [](int k) { return 90000.f + static_cast<float>(k); });

		EXPECT_EQ(out.size(), c.count);

		for (size_t i = 0; i < out.size(); i++) {
			const double k_mean = static_cast<double>(out[i].timestamp_sample - t0) / PERIOD_US;
			EXPECT_NEAR(out[i].baro_pressure_pa, 90000.0 + k_mean, 0.02) << i;

			if (i > 0) {
				EXPECT_GE(out[i].timestamp_sample - out[i - 1].timestamp_sample, 1e6f / c.rate_hz) << i;
			}
		}

		EXPECT_FALSE(_status.records().empty()) << "the vote goes on";
		TearDown();
	}
}

} // namespace
