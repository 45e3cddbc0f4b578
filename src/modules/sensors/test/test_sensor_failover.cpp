// Failover of the barometer and magnetometer votes on an in-process board on
// the simulated clock: the test plays two drivers of one kind, sensor 0
// develops a fault, and the output moves to sensor 1 with one operator
// message and one event, and stays there when sensor 0 recovers.

#include <vehicle_air_data/VehicleAirData.hpp>
#include <vehicle_magnetometer/VehicleMagnetometer.hpp>

#include <emulation/clock.h>
#include <parameters/param.h>
#include <uORB/PublicationMulti.hpp>
#include <uORB/topics/event.h>
#include <uORB/topics/mavlink_log.h>

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/topic_bus.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

template<typename T>
using Reader = tav_test::TopicReader<T>;

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("sensor_failover"));

// What publish() does to a sensor's stream: Silent sends nothing, Stuck repeats one value,
// ErrorCountRise adds 120 errors with each sample and ErrorCountHuge reports 20000 at once. The
// last two leave the measured value varying, so the error count alone gives them away.
enum class Fault { None, Silent, Stuck, ErrorCountRise, ErrorCountHuge };

// Barometers at 25 Hz; they turn stale after 34 equal samples.
struct Baro {
	using Item = sensors::VehicleAirData;
	using Sample = sensor_baro_s;
	using Output = vehicle_air_data_s;
	// Starts the expected operator message, which continues with the sensor number and the reason.
	static constexpr const char *NAME = "BARO";
	static constexpr uint32_t EVENT_ID = 26198989;
	static constexpr uint64_t PERIOD_US = 40000;
	// Must exceed the 34 equal samples of the stale check, or the stuck_value case would end
	// before the switch. At 40000 us per sample the fault lasts 60 * 0.04 = 2.4 s.
	static constexpr int FAULT_SAMPLES = 60;
	static constexpr uint32_t DEVICE_ID[2] {0x00600004, 0x003f000c};
	static const orb_metadata *sample_topic() { return ORB_ID(sensor_baro); }
	static const orb_metadata *output_topic() { return ORB_ID(vehicle_air_data); }
	static const orb_metadata *status_topic() { return ORB_ID(sensors_status_baro); }
	static uint32_t device_id(const Output &o) { return o.baro_device_id; }

	// The two sensors sit 10 apart in pressure, and variation keeps successive healthy samples
	// from being equal. Sensor 1 with variation 3 gives 95000 + 10 + 3 = 95013.
	static Sample sample(int sensor, float variation)
	{
		Sample s{};
		s.device_id = DEVICE_ID[sensor];
		s.pressure = 95000.f + 10.f * static_cast<float>(sensor) + variation;
		s.temperature = 25.f + 0.01f * variation;
		return s;
	}
};

// Magnetometers at 50 Hz; they turn stale after 334 equal samples.
struct Mag {
	using Item = sensors::VehicleMagnetometer;
	using Sample = sensor_mag_s;
	using Output = vehicle_magnetometer_s;
	static constexpr const char *NAME = "MAG";
	static constexpr uint32_t EVENT_ID = 22148870;
	static constexpr uint64_t PERIOD_US = 20000;
	// Above the 334 equal samples of the stale check; at 20000 us each, the fault lasts 8 s.
	static constexpr int FAULT_SAMPLES = 400;
	static constexpr uint32_t DEVICE_ID[2] {0x00430004, 0x0005000c};
	static const orb_metadata *sample_topic() { return ORB_ID(sensor_mag); }
	static const orb_metadata *output_topic() { return ORB_ID(vehicle_magnetometer); }
	static const orb_metadata *status_topic() { return ORB_ID(sensors_status_mag); }
	static uint32_t device_id(const Output &o) { return o.device_id; }

	static Sample sample(int sensor, float variation)
	{
		Sample s{};
		s.device_id = DEVICE_ID[sensor];
		// The other axes are constant, so a fixed variation makes the whole sample repeat.
		s.x = 0.2f + 0.01f * static_cast<float>(sensor) + 0.001f * variation;
		s.y = 0.05f;
		s.z = 0.4f;
		return s;
	}
};

struct FaultCase {
	const char *name;
	Fault fault;
	const char *reason;   // as in the operator message
	uint16_t reasons;     // as in the event
};

// Each case expects a different single bit in the event, so a switch for the wrong reason fails
// the test even when the output moved to the right sensor.
const FaultCase FAULT_CASES[] {
	{"silent", Fault::Silent, " TIMEOUT", 4},
	{"stuck_value", Fault::Stuck, " STALE", 2},
	{"error_count_rise", Fault::ErrorCountRise, " ERR DNST", 16},
	{"error_count_beyond_return", Fault::ErrorCountHuge, " ERR CNT", 8},
};

template<typename Kind>
class SensorFailoverTest : public ::testing::Test
{
protected:
	using Sample = typename Kind::Sample;
	using Output = typename Kind::Output;

	static void SetUpTestSuite()
	{
		for (auto &pub : _pubs) {
			// The publishers live as long as the suite and are advertised in sensor order, so
			// sensor 0 has the first topic instance. The sensor indices in the message, the event
			// and the status arrays rely on this order.
			pub = new uORB::PublicationMulti<Sample>(Kind::sample_topic());
			ASSERT_TRUE(pub->advertise());
		}
	}

	static void TearDownTestSuite()
	{
		for (auto &pub : _pubs) {
			delete pub;
			pub = nullptr;
		}
	}

	void start()
	{
		emu::clock_run_until(hrt_absolute_time() + 2000000);
		// The drivers restart: what the new item reads first has no errors.
		_errors = 0;
		_n = 0;

		// Both sensors publish before the item is built, so it finds samples of each when it
		// starts. _n is still 0, so these samples carry no variation.
		for (int i = 0; i < 4; i++) {
			publish(0, Fault::None);
			publish(1, Fault::None);
		}

		_item = std::make_unique<typename Kind::Item>();
		ASSERT_TRUE(_item->Start());
		emu::clock_settle();
		// Drops what the start produced, so the messages and events counted later belong to the
		// case itself. The status reader needs no such step, because the checks look at its last
		// record.
		_out.records();
		_log.records();
		_events.records();
	}

	void stop()
	{
		// The item goes first, so it does not run on the reset parameters. It must also be gone
		// before the next start(), where make_unique would build the new item while the old one
		// still existed.
		_item.reset();
		param_reset_all();
		emu::clock_settle();
	}

	void publish(int sensor, Fault fault)
	{
		if (fault == Fault::Silent) {
			return;
		}

		// Healthy values step through 0 to 6 with _n, so neighbouring samples differ; Stuck holds
		// 0.
		Sample s = Kind::sample(sensor, fault == Fault::Stuck ? 0.f : static_cast<float>(_n % 7));

		if (fault == Fault::ErrorCountRise) {
			_errors += 120;

		} else if (fault == Fault::ErrorCountHuge) {
			_errors = 20000;
		}

		// _errors is kept when the fault ends, so sensor 0 then reports a high but constant count:
		// 60 barometer samples of ErrorCountRise leave it at 60 * 120 = 7200.
		s.error_count = sensor == 0 ? _errors : 0;
		s.timestamp_sample = hrt_absolute_time();
		s.timestamp = hrt_absolute_time();
		_pubs[sensor]->publish(s);
	}

	// One sample period: both sensors publish (sensor 0 with its fault).
	std::vector<Output> run(int periods, Fault fault0)
	{
		std::vector<Output> out;

		for (int i = 0; i < periods; i++) {
			_n++;
			publish(0, fault0);
			publish(1, Fault::None);
			// The item works while the clock runs, so the outputs of a period are collected at its
			// end.
			emu::clock_run_until(hrt_absolute_time() + Kind::PERIOD_US);

			for (const Output &o : _out.records()) {
				out.push_back(o);
			}
		}

		return out;
	}

	static uORB::PublicationMulti<Sample> *_pubs[2];

	std::unique_ptr<typename Kind::Item> _item;
	uint32_t _errors{0};
	uint32_t _n{0};
	Reader<Output> _out{Kind::output_topic()};
	Reader<sensors_status_s> _status{Kind::status_topic()};
	Reader<mavlink_log_s> _log{ORB_ID(mavlink_log)};
	Reader<event_s> _events{ORB_ID(event)};
};

template<typename Kind>
uORB::PublicationMulti<typename Kind::Sample> *SensorFailoverTest<Kind>::_pubs[2] {};

using Kinds = ::testing::Types<Baro, Mag>;
TYPED_TEST_SUITE(SensorFailoverTest, Kinds);

TYPED_TEST(SensorFailoverTest, MovesToTheHealthySensorAndDoesNotFlapBack)
{
	using Kind = TypeParam;

	for (const FaultCase &c : FAULT_CASES) {
		SCOPED_TRACE(c.name);
		this->start();

		const auto healthy = this->run(25, Fault::None);
		ASSERT_FALSE(healthy.empty());

		for (const auto &o : healthy) {
			ASSERT_EQ(Kind::device_id(o), Kind::DEVICE_ID[0]);
		}

		const auto faulty = this->run(Kind::FAULT_SAMPLES, c.fault);
		ASSERT_FALSE(faulty.empty());
		EXPECT_EQ(Kind::device_id(faulty.back()), Kind::DEVICE_ID[1]);

		// The output never comes from the failing sensor after the switch.
		bool switched = false;

		for (const auto &o : faulty) {
			// Once set, switched stays set: outputs of sensor 0 are accepted up to the first one
			// of sensor 1 and fail the test after it.
			switched = switched || Kind::device_id(o) == Kind::DEVICE_ID[1];
			EXPECT_TRUE(!switched || Kind::device_id(o) == Kind::DEVICE_ID[1]);
		}

		// The reason starts with a space, so two spaces follow the colon, as in "BARO #0 failed:
		// TIMEOUT!" and a tab.
		const std::string message = std::string(Kind::NAME) + " #0 failed: " + c.reason + "!\t";
		const auto log = this->_log.records();
		ASSERT_EQ(log.size(), 1u);
		EXPECT_STREQ(log[0].text, message.c_str());
		EXPECT_EQ(log[0].severity, 0);

		const auto events = this->_events.records();
		ASSERT_EQ(events.size(), 1u);
		EXPECT_EQ(events[0].id, Kind::EVENT_ID);
		EXPECT_EQ(events[0].log_levels, 0);
		EXPECT_EQ(events[0].arguments[0], 0) << "sensor 0";
		// The reasons are a 16-bit value in two bytes, low byte first: 16 arrives as 16 and 0.
		EXPECT_EQ(events[0].arguments[1] | (events[0].arguments[2] << 8), c.reasons);

		const auto status = this->_status.records();
		ASSERT_FALSE(status.empty());
		EXPECT_EQ(status.back().device_id_primary, Kind::DEVICE_ID[1]);
		EXPECT_FALSE(status.back().healthy[0]);
		EXPECT_TRUE(status.back().healthy[1]);

		// The fault ends: the choice stays with sensor 1, nothing more is said.
		for (const auto &o : this->run(Kind::FAULT_SAMPLES, Fault::None)) {
			ASSERT_EQ(Kind::device_id(o), Kind::DEVICE_ID[1]);
		}

		// The earlier read took the failover message, so an empty result means the recovery added
		// none.
		EXPECT_TRUE(this->_log.records().empty());
		const auto recovered = this->_status.records();
		ASSERT_FALSE(recovered.empty());
		EXPECT_EQ(recovered.back().priority[0], 1) << "the failed sensor stays demoted";

		this->stop();
	}
}

} // namespace
