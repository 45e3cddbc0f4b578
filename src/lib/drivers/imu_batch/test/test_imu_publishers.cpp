// The accelerometer and gyroscope publishers: ids, rates, rotation, scale,
// clipping, the FIFO batch record and its trapezoid average, on the emulated
// board's message bus.

#include <lib/drivers/accelerometer/TAVAccelerometer.hpp>
#include <lib/drivers/gyroscope/TAVGyroscope.hpp>

#include <emulation/clock.h>
#include <parameters/param.h>
#include <uORB/Subscription.hpp>
#include <uORB/uORB.h>
#include <uORB/uORBManager.hpp>

#include <gtest/gtest.h>
#include <tav_test/topic_bus.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

namespace
{

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::BusEnvironment());

struct Accel {
	using Sensor = TAVAccelerometer;
	using Report = sensor_accel_s;
	using Fifo = sensor_accel_fifo_s;
	static const orb_metadata *report_meta() { return ORB_ID(sensor_accel); }
	static const orb_metadata *fifo_meta() { return ORB_ID(sensor_accel_fifo); }
	static constexpr float RANGE = 156.9064f;
	static constexpr uint8_t FIFO_QUEUE = 1;
};

struct Gyro {
	using Sensor = TAVGyroscope;
	using Report = sensor_gyro_s;
	using Fifo = sensor_gyro_fifo_s;
	static const orb_metadata *report_meta() { return ORB_ID(sensor_gyro); }
	static const orb_metadata *fifo_meta() { return ORB_ID(sensor_gyro_fifo); }
	static constexpr float RANGE = 34.906586f;
	static constexpr uint8_t FIFO_QUEUE = 4;
};

// Reads one instance of a topic from now on (older records are skipped).
template<typename T>
class Reader
{
public:
	Reader(const orb_metadata *meta, int instance) : _sub(meta, static_cast<uint8_t>(instance))
	{
		T skip;

		while (_sub.update(&skip)) {}
	}

	std::vector<T> all()
	{
		std::vector<T> out;
		T r;

		while (_sub.update(&r)) {
			out.push_back(r);
		}

		return out;
	}

	uint8_t queue_length() { return _sub.subscribe() ? uORB::Manager::orb_get_queue_size(_sub.get_node()) : 0; }

private:
	uORB::Subscription _sub;
};

template<typename Traits>
class ImuPublisherTest : public ::testing::Test
{
protected:
	using Sensor = typename Traits::Sensor;
	using Report = typename Traits::Report;
	using Fifo = typename Traits::Fifo;

	static constexpr uint32_t DEVICE_ID = 0x00260012;

	void SetUp() override
	{
		param_init();
		emu::clock_advance(1000);
	}

	void TearDown() override
	{
		const param_t p = param_find("IMU_GYRO_RATEMAX");
		param_reset(p);
	}

	static Fifo batch(hrt_abstime t, std::vector<int16_t> x, std::vector<int16_t> y, std::vector<int16_t> z)
	{
		Fifo f{};
		f.timestamp_sample = t;
		f.dt = 125.f;
		f.samples = static_cast<uint8_t>(x.size());

		for (size_t i = 0; i < x.size(); i++) {
			f.x[i] = x[i];
			f.y[i] = y[i];
			f.z[i] = z[i];
		}

		return f;
	}

	std::vector<Report> reports(Sensor &s) { return Reader<Report>(Traits::report_meta(), s.get_instance()).all(); }
};

using Kinds = ::testing::Types<Accel, Gyro>;
TYPED_TEST_SUITE(ImuPublisherTest, Kinds);

TYPED_TEST(ImuPublisherTest, RecordLayoutIsTheBatchFormat)
{
	using Fifo = typename TestFixture::Fifo;
	EXPECT_EQ(sizeof(Fifo), 224u);
	EXPECT_EQ(offsetof(Fifo, timestamp), 0u);
	EXPECT_EQ(offsetof(Fifo, timestamp_sample), 8u);
	EXPECT_EQ(offsetof(Fifo, device_id), 16u);
	EXPECT_EQ(offsetof(Fifo, dt), 20u);
	EXPECT_EQ(offsetof(Fifo, scale), 24u);
	EXPECT_EQ(offsetof(Fifo, x), 28u);
	EXPECT_EQ(offsetof(Fifo, y), 92u);
	EXPECT_EQ(offsetof(Fifo, z), 156u);
	EXPECT_EQ(offsetof(Fifo, samples), 220u);
}

TYPED_TEST(ImuPublisherTest, IdentityRateAndTopics)
{
	typename TestFixture::Sensor s(TestFixture::DEVICE_ID);
	EXPECT_EQ(s.get_device_id(), 0x00260012u);
	s.set_device_type(0x2D);
	EXPECT_EQ(s.get_device_id(), 0x002D0012u);
	s.set_device_id(0x12345678);
	EXPECT_EQ(s.get_device_id(), 0x12345678u);

	// The sample topic is taken at construction, the batch topic at the
	// first batch.
	ASSERT_GE(s.get_instance(), 0);
	Reader<typename TestFixture::Report> sample_reader(TypeParam::report_meta(), s.get_instance());
	EXPECT_EQ(sample_reader.queue_length(), 8);
	uORB::Subscription fifo_sub(TypeParam::fifo_meta(), 0);
	EXPECT_FALSE(fifo_sub.advertised());

	auto b = TestFixture::batch(hrt_absolute_time(), {1}, {2}, {3});
	s.updateFIFO(b);
	EXPECT_TRUE(fifo_sub.advertised());
	Reader<typename TestFixture::Fifo> fifo_reader(TypeParam::fifo_meta(), 0);
	EXPECT_EQ(fifo_reader.queue_length(), TypeParam::FIFO_QUEUE);

	// A second sensor takes the next instance; a destroyed one frees its own.
	int second = -1;
	{
		typename TestFixture::Sensor other(1);
		second = other.get_instance();
		EXPECT_NE(second, s.get_instance());
	}
	typename TestFixture::Sensor again(2);
	EXPECT_EQ(again.get_instance(), second);

	// IMU_GYRO_RATEMAX, read at construction, within [100, 4000].
	EXPECT_EQ(s.get_max_rate_hz(), 400);
	const param_t p = param_find("IMU_GYRO_RATEMAX");
	const struct {
		int32_t param, rate;
	} rates[] = {{50, 100}, {100, 100}, {800, 800}, {4000, 4000}, {10000, 4000}};

	for (const auto &r : rates) {
		ASSERT_EQ(param_set_no_notification(p, &r.param), 0);
		typename TestFixture::Sensor t(3);
		EXPECT_EQ(t.get_max_rate_hz(), r.rate) << r.param;
	}
}

TYPED_TEST(ImuPublisherTest, SingleSampleIsRotatedScaledAndClipChecked)
{
	typename TestFixture::Sensor s(TestFixture::DEVICE_ID, ROTATION_YAW_90);
	Reader<typename TestFixture::Report> reader(TypeParam::report_meta(), s.get_instance());
	const float L = TypeParam::RANGE;

	// Scale 1: the clip limit is the range itself until the scale or range is set.
	s.set_temperature(31.5f);
	s.set_error_count(7);
	s.update(1234, L * 0.5f, L, -L * 0.99f);   // yaw 90: (-y, x, z)
	auto r = reader.all();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].timestamp_sample, 1234u);
	EXPECT_EQ(r[0].timestamp, hrt_absolute_time());
	EXPECT_EQ(r[0].device_id, TestFixture::DEVICE_ID);
	EXPECT_FLOAT_EQ(r[0].x, -L);
	EXPECT_FLOAT_EQ(r[0].y, L * 0.5f);
	EXPECT_FLOAT_EQ(r[0].z, -L * 0.99f);
	EXPECT_EQ(r[0].clip_counter[0], 1);   // equal to the limit counts
	EXPECT_EQ(r[0].clip_counter[1], 0);
	EXPECT_EQ(r[0].clip_counter[2], 0);
	EXPECT_EQ(r[0].samples, 1);
	EXPECT_EQ(r[0].temperature, 31.5f);
	EXPECT_EQ(r[0].error_count, 7u);

	// Scale 0.01: limit = range / 0.01 x 0.999 counts.
	s.set_scale(0.01f);
	const float limit = L / 0.01f * 0.999f;
	s.update(1, 0.f, limit, 0.f);
	s.update(2, 0.f, limit * 0.9999f, -limit);
	r = reader.all();
	ASSERT_EQ(r.size(), 2u);
	EXPECT_FLOAT_EQ(r[0].y, 0.f);
	EXPECT_NEAR(r[0].x, -limit * 0.01f, 1e-3f);
	EXPECT_EQ(r[0].clip_counter[0], 1);
	EXPECT_EQ(r[1].clip_counter[0], 0);
	EXPECT_EQ(r[1].clip_counter[2], 1);

	// A range beyond the int16 counts clips at 32767.
	s.set_range(L * 1000.f);
	s.update(3, 32766.f, 0.f, 32767.f);
	r = reader.all();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].clip_counter[1], 0);
	EXPECT_EQ(r[0].clip_counter[2], 1);
}

TYPED_TEST(ImuPublisherTest, BatchIsRotatedInPlaceAndAveragedByTrapezoid)
{
	typename TestFixture::Sensor s(TestFixture::DEVICE_ID, ROTATION_ROLL_180);   // (x, -y, -z)
	Reader<typename TestFixture::Report> reports(TypeParam::report_meta(), s.get_instance());
	s.set_scale(0.5f);
	s.set_temperature(20.f);
	s.set_error_count(3);

	// First batch: the previous sample is taken as 0.
	Reader<typename TestFixture::Fifo> fifo(TypeParam::fifo_meta(), 0);
	auto b = TestFixture::batch(5000, {10, 20, 30}, {-32768, 4, 8}, {32767, -6, 100});
	s.updateFIFO(b);
	// The batch topic was advertised just now: a reused instance may still
	// hold older records, the newest is this batch.
	const auto published = fifo.all();
	ASSERT_FALSE(published.empty());
	EXPECT_EQ(memcmp(&published.back(), &b, sizeof(b)), 0);

	EXPECT_EQ(b.y[0], 32767);    // -32768 negated saturates
	EXPECT_EQ(b.z[0], -32768);
	EXPECT_EQ(b.y[2], -8);
	EXPECT_EQ(b.device_id, TestFixture::DEVICE_ID);
	EXPECT_EQ(b.scale, 0.5f);
	EXPECT_EQ(b.timestamp, hrt_absolute_time());
	EXPECT_EQ(b.dt, 125.f);

	auto r = reports.all();
	ASSERT_EQ(r.size(), 1u);
	// x: (10 + 20 + (30 + 0) / 2) x 0.5 / 3
	EXPECT_FLOAT_EQ(r[0].x, 7.5f);
	// y: (32767 - 4 + (-8 + 0) / 2) x 0.5 / 3
	EXPECT_FLOAT_EQ(r[0].y, (32767.f - 4.f - 4.f) * 0.5f / 3.f);
	// z: (-32768 + 6 + (-100 + 0) / 2) x 0.5 / 3
	EXPECT_FLOAT_EQ(r[0].z, (-32768.f + 6.f - 50.f) * 0.5f / 3.f);
	EXPECT_EQ(r[0].timestamp_sample, 5000u);
	EXPECT_EQ(r[0].samples, 3);
	EXPECT_EQ(r[0].clip_counter[0], 0);
	EXPECT_EQ(r[0].clip_counter[1], 1);
	EXPECT_EQ(r[0].clip_counter[2], 1);
	EXPECT_EQ(r[0].temperature, 20.f);
	EXPECT_EQ(r[0].error_count, 3u);

	// A batch of one averages against the previous batch's last sample.
	auto one = TestFixture::batch(5125, {40}, {0}, {0});
	s.updateFIFO(one);
	r = reports.all();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_FLOAT_EQ(r[0].x, (40.f + 30.f) / 2.f * 0.5f);
	EXPECT_FLOAT_EQ(r[0].y, (0.f - 8.f) / 2.f * 0.5f);
	EXPECT_FLOAT_EQ(r[0].z, (0.f - 100.f) / 2.f * 0.5f);
	EXPECT_EQ(r[0].samples, 1);
}

TYPED_TEST(ImuPublisherTest, ClippedSamplesAreCountedPerAxis)
{
	typename TestFixture::Sensor s(TestFixture::DEVICE_ID);
	Reader<typename TestFixture::Report> reports(TypeParam::report_meta(), s.get_instance());
	s.set_scale(0.001f);
	auto b = TestFixture::batch(1, {32767, 32766, 32765, -32766, -32767, -32768},
				    {0, 0, 0, 0, 0, 0}, {-32768, -32768, -32768, 32767, 32767, 32767});
	s.updateFIFO(b);
	auto r = reports.all();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].clip_counter[0], 4);
	EXPECT_EQ(r[0].clip_counter[1], 0);
	EXPECT_EQ(r[0].clip_counter[2], 6);
}

TYPED_TEST(ImuPublisherTest, ScaleChangeKeepsTheTrapezoidContinuous)
{
	struct Case {
		const char *name;
		float first_scale, second_scale;
		int16_t last, next;
		float expected;     // published value of the one-sample second batch
	};
	const Case cases[] = {
		// 16-bit to 20-bit resolution: the remembered 1000 becomes 8000 counts.
		{"finer", 0.008f, 0.001f, 1000, 8000, 8.f},
		{"coarser", 0.001f, 0.008f, 8000, 1000, 8.f},
		// The converted sample saturates instead of wrapping.
		{"saturated", 0.008f, 0.001f, 30000, 32767, (32767.f + 32767.f) / 2.f * 0.001f},
		// Changes below one float epsilon are ignored.
		{"no change", 0.5f, 0.5f + 1e-8f, 100, 100, 50.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		typename TestFixture::Sensor s(TestFixture::DEVICE_ID);
		Reader<typename TestFixture::Report> reports(TypeParam::report_meta(), s.get_instance());
		s.set_scale(c.first_scale);
		auto a = TestFixture::batch(1, {c.last}, {0}, {0});
		s.updateFIFO(a);
		s.set_scale(c.second_scale);
		auto b = TestFixture::batch(2, {c.next}, {0}, {0});
		s.updateFIFO(b);
		auto r = reports.all();
		ASSERT_EQ(r.size(), 2u);
		EXPECT_NEAR(r[1].x, c.expected, 1e-4f);
	}
}

TYPED_TEST(ImuPublisherTest, BatchesOutsideTheArraysAreHandled)
{
	typename TestFixture::Sensor s(TestFixture::DEVICE_ID);
	Reader<typename TestFixture::Report> reports(TypeParam::report_meta(), s.get_instance());

	// An empty batch publishes nothing.
	auto empty = TestFixture::batch(1, {}, {}, {});
	s.updateFIFO(empty);
	EXPECT_TRUE(reports.all().empty());

	// More entries than the arrays hold: the 32 that exist are used.
	typename TestFixture::Fifo big = TestFixture::batch(2, std::vector<int16_t>(32, 2), std::vector<int16_t>(32, 0),
					 std::vector<int16_t>(32, 0));
	big.samples = 200;
	s.updateFIFO(big);
	EXPECT_EQ(big.samples, 32);
	auto r = reports.all();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].samples, 32);
	EXPECT_FLOAT_EQ(r[0].x, (31.f * 2.f + (2.f + 0.f) / 2.f) / 32.f);
}

} // namespace
