// Selection and blending of two receivers, driven with hand-made solutions
// and explicit times. Expected weights are worked out by hand from the
// inverse-variance rule: per accuracy kind w_i = (1 / acc_i^2) / sum_j (1 / acc_j^2)
// over the receivers whose fix allows the kind (speed and vertical need a 3D
// fix, horizontal a 2D one), then averaged over the kinds that took part.

#include "two_receivers.h"

#include <vehicle_gps_position/gps_blending.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace
{

using namespace two_receivers;

constexpr uint64_t START_US = 10000000;
constexpr uint64_t PERIOD_US = 100000;

sensor_gps_s receiver_a(uint8_t fix_type, const Accuracy &acc, uint64_t t) { return solution(A, fix_type, acc, t); }
sensor_gps_s receiver_b(uint8_t fix_type, const Accuracy &acc, uint64_t t) { return solution(B, fix_type, acc, t); }

void configure(GpsBlending &blending, int32_t mask, float tau_s = 10.f, int primary = 0)
{
	blending.setBlendingUseSpeedAccuracy((mask & 1) != 0);
	blending.setBlendingUseHPosAccuracy((mask & 2) != 0);
	blending.setBlendingUseVPosAccuracy((mask & 4) != 0);
	blending.setBlendingTimeConstant(tau_s);
	blending.setPrimaryInstance(primary);
}

void expect_position(const sensor_gps_s &out, const Point &expected, const char *what)
{
	// Within the rounding of the blend and of its output to whole units.
	EXPECT_NEAR(out.lat, expected.lat, 1.5) << what;
	EXPECT_NEAR(out.lon, expected.lon, 1.5) << what;
	EXPECT_NEAR(out.alt, expected.alt, 1.5) << what;
}

// Both receivers at 10 Hz, A's solution 40 ms before B's, `count` times,
// with one update after each pair; returns the outputs.
std::vector<sensor_gps_s> run_pairs(GpsBlending &blending, uint64_t &t, int count, uint8_t fix_a,
				    const Accuracy &acc_a, uint8_t fix_b, const Accuracy &acc_b)
{
	std::vector<sensor_gps_s> out;

	for (int i = 0; i < count; i++) {
		blending.setGpsData(receiver_a(fix_a, acc_a, t), 0);
		blending.setGpsData(receiver_b(fix_b, acc_b, t + 40000), 1);
		blending.update(t + 40000);

		if (blending.isNewOutputDataAvailable()) {
			out.push_back(blending.getOutputGpsData());
		}

		t += PERIOD_US;
	}

	return out;
}

struct WeightCase {
	const char *name;
	int32_t mask;
	uint8_t fix_a;
	Accuracy acc_a;
	uint8_t fix_b;
	Accuracy acc_b;
	double weight_b;   // worked out by hand
};

TEST(GpsBlendingTest, ReceiversOfDifferentAccuracyGiveTheWeightedSolution)
{
	const WeightCase cases[] = {
		// speed 1:4 -> 0.2, horizontal 1/9 : 1 -> 0.1, vertical 1/16 : 1/4 -> 0.2; mean 0.5 / 3
		{"all three kinds", 7, 3, GOOD, 3, FAIR, 0.5 / 3.0},
		// the same receivers the other way round: B is the base of the blend
		{"all three kinds, B better", 7, 3, FAIR, 3, GOOD, 2.5 / 3.0},
		{"horizontal only", 2, 3, GOOD, 3, FAIR, 0.1},
		{"speed and vertical", 5, 3, GOOD, 3, FAIR, 0.2},
		// speed 1/0.25 : 1 -> 0.2; the base A has the larger position accuracies
		{"speed only", 1, 3, Accuracy{0.5f, 3.f, 4.f}, 3, Accuracy{1.f, 1.f, 2.f}, 0.2},
		// B with a 2D fix takes part in the horizontal kind only: (0 + 0.1 + 0) / 3
		{"3D and 2D", 7, 3, GOOD, 2, FAIR, 0.1 / 3.0},
		// the 2D receiver gives no vertical accuracy: A alone, weight 0 for B
		{"3D and 2D, vertical only", 4, 3, GOOD, 2, GOOD, 0.0},
		// the base A has a 2D fix, the blend B's 3D
		{"2D and 3D, horizontal only", 2, 2, GOOD, 3, FAIR, 0.1},
	};

	for (const WeightCase &c : cases) {
		SCOPED_TRACE(c.name);
		GpsBlending blending;
		configure(blending, c.mask);
		uint64_t t = START_US;
		const std::vector<sensor_gps_s> out = run_pairs(blending, t, 5, c.fix_a, c.acc_a, c.fix_b, c.acc_b);

		ASSERT_EQ(out.size(), 5u);
		EXPECT_EQ(blending.getSelectedGps(), 2);
		EXPECT_EQ(blending.getNumberOfGpsSuitableForBlending(), 2);

		const double wb = c.weight_b;
		const double wa = 1.0 - wb;
		const sensor_gps_s a = receiver_a(c.fix_a, c.acc_a, t - PERIOD_US);
		const sensor_gps_s b = receiver_b(c.fix_b, c.acc_b, t - PERIOD_US + 40000);

		for (const sensor_gps_s &o : out) {
			expect_position(o, between_a_and_b(wb), "position");
		}

		const sensor_gps_s &last = out.back();
		EXPECT_NEAR(last.vel_n_m_s, wa * a.vel_n_m_s + wb * b.vel_n_m_s, 1e-5);
		EXPECT_NEAR(last.vel_e_m_s, wa * a.vel_e_m_s + wb * b.vel_e_m_s, 1e-5);
		EXPECT_NEAR(last.vel_d_m_s, wa * a.vel_d_m_s + wb * b.vel_d_m_s, 1e-5);
		EXPECT_NEAR(last.vel_m_s, wa * a.vel_m_s + wb * b.vel_m_s, 1e-5);
		EXPECT_NEAR(static_cast<double>(last.timestamp), wa * a.timestamp + wb * b.timestamp, 1.0);
		EXPECT_NEAR(static_cast<double>(last.timestamp_sample),
			    wa * a.timestamp_sample + wb * b.timestamp_sample, 1.0);

		// The blended solution is no receiver's, with the best of their figures.
		EXPECT_EQ(last.device_id, 0u);
		EXPECT_EQ(last.fix_type, wb > 0.0 ? std::max(c.fix_a, c.fix_b) : c.fix_a);
		EXPECT_FLOAT_EQ(last.eph, fminf(c.acc_a.hpos, c.acc_b.hpos));
		EXPECT_FLOAT_EQ(last.epv, wb > 0.0 ? fminf(c.acc_a.vpos, c.acc_b.vpos) : c.acc_a.vpos);
		EXPECT_FLOAT_EQ(last.s_variance_m_s, wb > 0.0 ? fminf(c.acc_a.speed, c.acc_b.speed) : c.acc_a.speed);
		EXPECT_TRUE(last.vel_ned_valid);
	}
}

TEST(GpsBlendingTest, HeadingComesFromTheHeavierReceiverThatHasOne)
{
	struct Case {
		float heading_a;
		float heading_b;
		bool b_better;
		float expected;  // NaN: none
	} const cases[] = {
		{0.5f, 1.0f, false, 0.5f},
		{0.5f, 1.0f, true, 1.0f},
		{NAN, 1.0f, false, 1.0f},
		{0.5f, NAN, true, 0.5f},
		{NAN, NAN, true, NAN},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.heading_a << " " << c.heading_b << " b_better " << c.b_better);
		GpsBlending blending;
		configure(blending, 7);
		sensor_gps_s a = receiver_a(3, c.b_better ? FAIR : GOOD, START_US);
		sensor_gps_s b = receiver_b(3, c.b_better ? GOOD : FAIR, START_US);
		a.heading = c.heading_a;
		a.heading_offset = 0.1f;
		b.heading = c.heading_b;
		b.heading_offset = 0.2f;
		blending.setGpsData(a, 0);
		blending.setGpsData(b, 1);
		blending.update(START_US);

		ASSERT_TRUE(blending.isNewOutputDataAvailable());
		const sensor_gps_s &out = blending.getOutputGpsData();

		if (std::isnan(c.expected)) {
			EXPECT_TRUE(std::isnan(out.heading));

		} else {
			EXPECT_FLOAT_EQ(out.heading, c.expected);
			EXPECT_FLOAT_EQ(out.heading_offset, c.expected == c.heading_a ? 0.1f : 0.2f);
		}
	}
}

// After a healthy start A fails in one way while B goes on; the output
// becomes B's solution.
TEST(GpsBlendingTest, OneReceiverFailingGivesTheOther)
{
	enum class Fault { Silent, NoFix, Degraded };

	struct Case {
		const char *name;
		Fault fault;
		int primary;
		bool blended;          // the output stays a blend (B dominating)
	} const cases[] = {
		{"silent for more than 2 s, primary", Fault::Silent, 0, false},
		{"silent for more than 2 s, no primary", Fault::Silent, -1, false},
		{"no fix, primary", Fault::NoFix, 0, false},
		{"no fix, no primary", Fault::NoFix, -1, false},
		{"degraded accuracy", Fault::Degraded, 0, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		GpsBlending blending;
		configure(blending, 7, 1.f, c.primary);
		uint64_t t = START_US;
		ASSERT_EQ(run_pairs(blending, t, 20, 3, GOOD, 3, FAIR).size(), 20u);

		sensor_gps_s last_output{};
		int outputs = 0;

		// 10 s of the fault at 10 Hz.
		for (int i = 0; i < 100; i++) {
			if (c.fault == Fault::NoFix) {
				sensor_gps_s a = receiver_a(0, GOOD, t);
				a.satellites_used = 0;
				blending.setGpsData(a, 0);

			} else if (c.fault == Fault::Degraded) {
				blending.setGpsData(receiver_a(3, POOR, t), 0);
			}

			blending.setGpsData(receiver_b(3, FAIR, t + 40000), 1);
			blending.update(t + 40000);

			if (blending.isNewOutputDataAvailable()) {
				last_output = blending.getOutputGpsData();
				outputs++;
			}

			t += PERIOD_US;
		}

		EXPECT_GE(outputs, 80);
		const sensor_gps_s b = receiver_b(3, FAIR, t - PERIOD_US + 40000);

		if (c.blended) {
			// A's weight per kind: speed 1/400 against 1/1, horizontal 1/2500
			// against 1/9, vertical 1/6400 against 1/16; the offsets have settled
			// (tau 1 s), so the output is that blend, a few centimetres from B.
			const double weight_a = ((1.0 / 400) / (1.0 / 400 + 1.0) + (1.0 / 2500) / (1.0 / 2500 + 1.0 / 9)
						 + (1.0 / 6400) / (1.0 / 6400 + 1.0 / 16)) / 3.0;
			EXPECT_EQ(blending.getSelectedGps(), 2);
			expect_position(last_output, between_a_and_b(1.0 - weight_a), "degraded A");

		} else {
			EXPECT_EQ(blending.getSelectedGps(), 1);
			EXPECT_EQ(last_output.device_id, b.device_id);
			EXPECT_EQ(last_output.timestamp, b.timestamp);
			EXPECT_EQ(last_output.lat, b.lat);
			EXPECT_EQ(last_output.alt, b.alt);
		}
	}
}

// Without blending: the primary A holds the output over B (more
// satellites); silent, it is still selected for 2 s, then cleared and B takes
// over, and B keeps the output when A comes back.
TEST(GpsBlendingTest, SilentPrimaryIsReplacedAfterTheTimeOut)
{
	GpsBlending blending;
	configure(blending, 0, 10.f, 0);
	sensor_gps_s b = receiver_b(3, FAIR, START_US);
	uint64_t t = START_US;
	std::vector<uint32_t> sources;

	auto step = [&](bool a_publishes) {
		if (a_publishes) {
			blending.setGpsData(receiver_a(3, GOOD, t), 0);
		}

		b.timestamp = t;
		blending.setGpsData(b, 1);
		blending.update(t);
		sources.push_back(blending.isNewOutputDataAvailable() ? blending.getOutputGpsData().device_id : 0);
		t += PERIOD_US;
	};

	step(true);
	EXPECT_EQ(sources.back(), A.device_id);
	const uint64_t a_last = t - PERIOD_US;

	while (t < a_last + GpsBlending::GPS_TIMEOUT_US) {
		step(false);
		EXPECT_EQ(sources.back(), 0u) << "A selected, nothing new, " << (t - a_last) / 1000 << " ms";
	}

	step(false);
	EXPECT_EQ(sources.back(), B.device_id);
	EXPECT_EQ(blending.getSelectedGps(), 1);

	for (int i = 0; i < 5; i++) {
		step(true);
		EXPECT_EQ(sources.back(), B.device_id);
	}
}

TEST(GpsBlendingTest, WithoutBlendingTheBetterFixOrMoreSatellitesIsChosen)
{
	struct Case {
		uint8_t fix_a, sats_a, fix_b, sats_b;
		int primary;
		int expected;
	} const cases[] = {
		{3, 8, 3, 10, -1, 1},   // equal fix: more satellites
		{3, 10, 3, 8, -1, 0},
		{3, 8, 3, 8, -1, 0},    // a tie keeps the first
		{2, 12, 3, 6, -1, 1},   // the higher fix wins over satellites
		{2, 12, 3, 0, -1, 0},   // but not without satellites
		{6, 8, 3, 12, -1, 0},   // RTK fixed above 3D
		{3, 12, 5, 8, -1, 1},   // RTK float above 3D
		{3, 8, 3, 10, 0, 0},    // the primary holds an equal fix
		{3, 10, 3, 8, 1, 1},
		{0, 0, 3, 8, 0, 1},     // a primary without fix does not hide the other
		{3, 8, 6, 12, 0, 1},    // nor one with a worse fix
		{6, 12, 3, 8, 1, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "A " << int(c.fix_a) << "/" << int(c.sats_a) << " B " << int(c.fix_b)
			     << "/" << int(c.sats_b) << " primary " << c.primary);
		GpsBlending blending;
		configure(blending, 0, 10.f, c.primary);
		// Solutions 70 ms apart: too far apart to blend, which must not hold
		// back the output when blending is off.
		sensor_gps_s a = receiver_a(c.fix_a, GOOD, START_US);
		sensor_gps_s b = receiver_b(c.fix_b, FAIR, START_US + 70000);
		a.satellites_used = c.sats_a;
		b.satellites_used = c.sats_b;
		blending.setGpsData(a, 0);
		blending.setGpsData(b, 1);
		blending.update(START_US + 70000);

		EXPECT_EQ(blending.getSelectedGps(), c.expected);
		ASSERT_TRUE(blending.isNewOutputDataAvailable());
		EXPECT_EQ(blending.getOutputGpsData().device_id, c.expected == 0 ? a.device_id : b.device_id);

		// A solution is given once: without new data of the chosen receiver nothing new.
		blending.setGpsData(c.expected == 0 ? b : a, c.expected == 0 ? 1 : 0);
		blending.update(START_US + 71000);
		EXPECT_FALSE(blending.isNewOutputDataAvailable());
	}
}

// Accuracies reported but too small to weight by leave nothing to divide:
// one receiver is selected instead of a blend of undefined weights.
TEST(GpsBlendingTest, AccuraciesTooSmallToWeightSelectOneReceiver)
{
	GpsBlending blending;
	configure(blending, 7, 10.f, -1);
	const Accuracy tiny{0.0005f, 0.0005f, 0.0005f};
	blending.setGpsData(receiver_a(3, tiny, START_US), 0);
	blending.setGpsData(receiver_b(3, tiny, START_US), 1);
	blending.update(START_US);

	// B: more satellites.
	ASSERT_TRUE(blending.isNewOutputDataAvailable());
	EXPECT_EQ(blending.getSelectedGps(), 1);
	EXPECT_EQ(blending.getOutputGpsData().lat, B.lat);
	EXPECT_EQ(blending.getOutputGpsData().alt, B.alt);
}

// When the weights change, the output moves from the old blend to the new
// one with the time constant: each update at interval dt removes dt / tau of
// the remaining difference.
TEST(GpsBlendingTest, OffsetsFollowAChangeOfWeightsWithTheTimeConstant)
{
	struct Case {
		float tau_s;
		double effective_tau_s;
	} const cases[] = {{10.f, 10.0}, {2.f, 2.0}, {1.f, 1.0}, {0.25f, 1.0}};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "tau " << c.tau_s);
		GpsBlending blending;
		configure(blending, 7, c.tau_s);
		uint64_t t = START_US;

		// A settled blend with A the better receiver (weight of B 0.5 / 3) ...
		ASSERT_EQ(run_pairs(blending, t, 10, 3, GOOD, 3, FAIR).size(), 10u);
		const Point old_blend = between_a_and_b(0.5 / 3.0);
		expect_position(blending.getOutputGpsData(), old_blend, "settled");

		// ... then the receivers swap their accuracies (weight of B 2.5 / 3).
		const Point new_blend = between_a_and_b(2.5 / 3.0);
		const double keep = 1.0 - (PERIOD_US * 1e-6) / c.effective_tau_s;
		int n = 0;

		for (const int steps : {1, 4, 15, 30}) {
			const std::vector<sensor_gps_s> out = run_pairs(blending, t, steps, 3, FAIR, 3, GOOD);
			ASSERT_EQ(out.size(), static_cast<size_t>(steps));
			n += steps;
			const double remaining = std::pow(keep, n);
			const Point expected{new_blend.lat + remaining * (old_blend.lat - new_blend.lat),
						new_blend.lon + remaining * (old_blend.lon - new_blend.lon),
						new_blend.alt + remaining * (old_blend.alt - new_blend.alt)};
			SCOPED_TRACE(testing::Message() << "after " << n << " updates");
			expect_position(out.back(), expected, "moving");
		}
	}
}

TEST(GpsBlendingTest, OffsetsNeverExceedTheDistanceBetweenTheReceivers)
{
	GpsBlending blending;
	configure(blending, 7, 10.f);
	uint64_t t = START_US;
	ASSERT_EQ(run_pairs(blending, t, 10, 3, GOOD, 3, FAIR).size(), 10u);

	// B moves onto A and becomes the better receiver: the offsets (several
	// metres) are cut to zero at once, so the output is the common position
	// and not a mix of the old offsets under the new weights.
	sensor_gps_s b = receiver_b(3, GOOD, t + 40000);
	b.lat = A.lat;
	b.lon = A.lon;
	b.alt = A.alt;
	blending.setGpsData(receiver_a(3, FAIR, t), 0);
	blending.setGpsData(b, 1);
	blending.update(t + 40000);

	ASSERT_TRUE(blending.isNewOutputDataAvailable());
	const sensor_gps_s &out = blending.getOutputGpsData();
	EXPECT_EQ(out.lat, A.lat);
	EXPECT_EQ(out.lon, A.lon);
	EXPECT_EQ(out.alt, A.alt);
}

// A 10 Hz and a 5 Hz receiver (the slower one 30 ms behind): the blend is
// made once per solution of the slower receiver, never from the faster one's
// solution alone.
TEST(GpsBlendingTest, ReceiversAtDifferentRatesBlendAtTheSlowerRate)
{
	GpsBlending blending;
	configure(blending, 7);
	std::vector<uint64_t> output_times;
	uint64_t a_time = 0;
	uint64_t b_time = 0;
	bool timestamps_between = true;

	for (uint64_t t = START_US; t < START_US + 6000000; t += 10000) {
		const uint64_t since = t - START_US;
		bool updated = false;

		if (since % 100000 == 0) {
			blending.setGpsData(receiver_a(3, GOOD, t), 0);
			a_time = t;
			updated = true;
		}

		if (since % 200000 == 30000) {
			blending.setGpsData(receiver_b(3, FAIR, t), 1);
			b_time = t;
			updated = true;
		}

		if (!updated) {
			continue;
		}

		blending.update(t);

		if (since >= 3000000 && blending.isNewOutputDataAvailable()) {
			EXPECT_EQ(blending.getSelectedGps(), 2);
			output_times.push_back(since);
			const uint64_t ts = blending.getOutputGpsData().timestamp;
			timestamps_between &= (ts >= a_time && ts <= b_time);
		}
	}

	// 3 s: 15 solutions of B, each blended with A's solution 30 ms before it.
	ASSERT_EQ(output_times.size(), 15u);

	for (const uint64_t since : output_times) {
		EXPECT_EQ(since % 200000, 30000u) << since;
	}

	EXPECT_TRUE(timestamps_between);
}

} // namespace
