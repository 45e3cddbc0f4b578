// Low-pass and notch filters against scipy.signal, and the first-order and
// median filters.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <mathlib/mathlib.h>

#include "scipy_filter_cases.h"

using math::LowPassFilter2p;
using math::MedianFilter;
using math::NotchFilter;
using scipy_ref::kSamples;

namespace
{

// Coefficients are compared relative to their size: some are around 1e-5.
void expectCoefficient(float got, double want, const char *name)
{
	EXPECT_NEAR(got, want, 2e-6 * std::fmax(1.0, std::fabs(want)) + 1e-10) << name;
}

template<typename Filter>
void expectCoefficients(const Filter &f, const double b[3], const double a[3])
{
	expectCoefficient(f.b0(), b[0], "b0");
	expectCoefficient(f.b1(), b[1], "b1");
	expectCoefficient(f.b2(), b[2], "b2");
	expectCoefficient(f.a1(), a[1], "a1");
	expectCoefficient(f.a2(), a[2], "a2");
}

} // namespace

TEST(LowPassFilter2p, CoefficientsAndResponsesMatchScipy)
{
	for (const auto &c : scipy_ref::lowpass_cases) {
		SCOPED_TRACE(testing::Message() << "fs " << c.sample_freq << " fc " << c.cutoff_freq);
		LowPassFilter2p<float> lpf(float(c.sample_freq), float(c.cutoff_freq));
		EXPECT_FLOAT_EQ(lpf.get_sample_freq(), float(c.sample_freq));
		expectCoefficients(lpf, c.b, c.a);

		for (int i = 0; i < kSamples; i++) {
			EXPECT_NEAR(lpf.apply(1.f), c.step[i], 2e-5) << "step sample " << i;
		}

		// Reconfiguring clears the state: the noise response starts from rest.
		lpf.set_cutoff_frequency(float(c.sample_freq), float(c.cutoff_freq));

		for (int i = 0; i < kSamples; i++) {
			EXPECT_NEAR(lpf.apply(float(scipy_ref::noise_input[i])), c.noise[i], 2e-5) << "noise sample " << i;
		}
	}
}

TEST(LowPassFilter2p, VectorSamplesShareTheCoefficients)
{
	const auto &c = scipy_ref::lowpass_cases[0];
	LowPassFilter2p<matrix::Vector3f> lpf(float(c.sample_freq), float(c.cutoff_freq));

	for (int i = 0; i < kSamples; i++) {
		const float x = float(scipy_ref::noise_input[i]);
		const matrix::Vector3f y = lpf.apply(matrix::Vector3f(x, -x, 0.f));
		EXPECT_NEAR(y(0), c.noise[i], 2e-5);
		EXPECT_NEAR(y(1), -c.noise[i], 2e-5);
		EXPECT_FLOAT_EQ(y(2), 0.f);
	}

	// Reset per element: NaN counts as 0.
	const matrix::Vector3f r = lpf.reset(matrix::Vector3f(2.f, NAN, -1.f));
	EXPECT_NEAR(r(0), 2.f, 1e-5f);
	EXPECT_FLOAT_EQ(r(1), 0.f);
	EXPECT_NEAR(r(2), -1.f, 1e-5f);
}

TEST(LowPassFilter2p, InvalidFrequenciesDisable)
{
	struct Case {
		float fs, fc;
	};
	const Case cases[] = {
		{1000.f, 500.f}, // cut-off at Nyquist
		{1000.f, 700.f},
		{0.f, 10.f},
		{-100.f, 10.f},
		{1000.f, 0.f},
		{1000.f, -5.f},
		{NAN, 10.f},
		{1000.f, INFINITY},
	};

	for (const Case &c : cases) {
		LowPassFilter2p<float> lpf(1000.f, 50.f);
		lpf.apply(3.f);
		lpf.set_cutoff_frequency(c.fs, c.fc);
		EXPECT_EQ(lpf.get_cutoff_freq(), 0.f) << c.fs << " " << c.fc;
		EXPECT_EQ(lpf.get_sample_freq(), 0.f);
		EXPECT_EQ(lpf.b0(), 1.f);
		EXPECT_EQ(lpf.a1(), 0.f);

		// Pass-through, with the old state gone.
		for (const float x : {1.f, -7.5f, 0.25f}) {
			EXPECT_EQ(lpf.apply(x), x);
		}
	}

	EXPECT_EQ(LowPassFilter2p<float>().apply(4.f), 4.f);
}

TEST(LowPassFilter2p, LowCutoffIsRaisedToTheFloor)
{
	LowPassFilter2p<float> lpf;
	lpf.set_cutoff_frequency(1000.f, 0.5f);
	EXPECT_FLOAT_EQ(lpf.get_cutoff_freq(), 1.f);
}

TEST(LowPassFilter2p, ResetSettlesAtOnce)
{
	for (const auto &c : scipy_ref::lowpass_cases) {
		LowPassFilter2p<float> lpf(float(c.sample_freq), float(c.cutoff_freq));
		const float settled = lpf.reset(5.f);
		// The filter's gain at 0 Hz is 1 up to rounding of the float
		// coefficients, which at the lowest cut-off (0.1 % of the rate) is
		// about 0.5 %.
		EXPECT_NEAR(settled, 5.f, 5.f * 5e-3f) << c.cutoff_freq;

		// No transient: every following output is the settled one.
		for (int i = 0; i < 20; i++) {
			EXPECT_NEAR(lpf.apply(5.f), settled, 1e-5f) << c.cutoff_freq;
		}
	}

	LowPassFilter2p<float> typical(1000.f, 30.f);
	EXPECT_NEAR(typical.reset(5.f), 5.f, 1e-4f);

	LowPassFilter2p<float> lpf(1000.f, 30.f);
	EXPECT_FLOAT_EQ(lpf.reset(NAN), 0.f);
	EXPECT_FLOAT_EQ(lpf.apply(0.f), 0.f);

	// A disabled filter resets to the input too.
	LowPassFilter2p<float> off;
	EXPECT_FLOAT_EQ(off.reset(-3.f), -3.f);
}

TEST(NotchFilter, CoefficientsAndResponsesMatchScipy)
{
	for (const auto &c : scipy_ref::notch_cases) {
		SCOPED_TRACE(testing::Message() << "fs " << c.sample_freq << " f0 " << c.notch_freq << " bw " << c.bandwidth);
		NotchFilter<float> notch;
		notch.setParameters(float(c.sample_freq), float(c.notch_freq), float(c.bandwidth));
		expectCoefficients(notch, c.b, c.a);
		EXPECT_FLOAT_EQ(notch.getNotchFreq(), float(c.notch_freq));
		EXPECT_FLOAT_EQ(notch.getBandwidth(), float(c.bandwidth));

		// In two blocks, to cover the state carried between calls.
		float samples[kSamples];

		for (int i = 0; i < kSamples; i++) {
			samples[i] = float(c.input[i]);
		}

		notch.applyArray(samples, 20);
		notch.applyArray(samples + 20, kSamples - 20);

		for (int i = 0; i < kSamples; i++) {
			EXPECT_NEAR(samples[i], c.output[i], 5e-5) << "sample " << i;
		}
	}
}

TEST(NotchFilter, SmallFrequencyMoveKeepsStateLargeMoveRestarts)
{
	// The 105 Hz reference case has the coefficients a 100 Hz notch moves to.
	const auto &moved = scipy_ref::notch_cases[4];
	ASSERT_EQ(moved.notch_freq, 105.0);

	struct Case {
		float new_freq;
		bool restarts;
	};
	const Case cases[] = {{105.f, false}, {130.f, true}, {85.f, false}, {75.f, true}};

	for (const Case &c : cases) {
		NotchFilter<float> notch;
		notch.setParameters(1000.f, 100.f, 20.f);
		float warmup[16];

		for (int i = 0; i < 16; i++) {
			warmup[i] = std::sin(0.3f * float(i)) + 2.f;
		}

		notch.applyArray(warmup, 16);

		notch.setParameters(1000.f, c.new_freq, 20.f);
		EXPECT_FLOAT_EQ(notch.getNotchFreq(), c.new_freq);

		if (c.new_freq == 105.f) {
			expectCoefficients(notch, moved.b, moved.a);
		}

		// A freshly configured filter primes itself from its first sample.
		NotchFilter<float> fresh;
		fresh.setParameters(1000.f, c.new_freq, 20.f);

		float a[8], b[8];

		for (int i = 0; i < 8; i++) {
			a[i] = b[i] = 1.5f + 0.1f * float(i);
		}

		notch.applyArray(a, 8);
		fresh.applyArray(b, 8);

		bool same = true;

		for (int i = 0; i < 8; i++) {
			same = same && std::fabs(a[i] - b[i]) < 1e-6f;
		}

		EXPECT_EQ(same, c.restarts) << c.new_freq;
	}
}

TEST(NotchFilter, BandwidthOrRateChangeAboveOnePercentRestarts)
{
	struct Case {
		float fs, bw;
		bool restarts;
	};
	const Case cases[] = {
		{1000.f, 20.1f, false}, // 0.5 %
		{1000.f, 21.f, true},
		{1005.f, 20.f, false},
		{1100.f, 20.f, true},
	};

	for (const Case &c : cases) {
		NotchFilter<float> notch;
		notch.setParameters(1000.f, 100.f, 20.f);
		float x[4] = {5.f, 5.f, 5.f, 5.f};
		notch.applyArray(x, 4);
		notch.setParameters(c.fs, 100.f, c.bw);
		EXPECT_EQ(!notch.initialized(), c.restarts) << c.fs << " " << c.bw;
		EXPECT_FLOAT_EQ(notch.getBandwidth(), c.bw);
	}
}

TEST(NotchFilter, InvalidParametersDisable)
{
	struct Case {
		float fs, f0, bw;
	};
	const Case cases[] = {
		{1000.f, 500.f, 20.f},
		{1000.f, 0.f, 20.f},
		{1000.f, 100.f, 0.f},
		{0.f, 100.f, 20.f},
		{1000.f, NAN, 20.f},
		{1000.f, 100.f, INFINITY},
	};

	for (const Case &c : cases) {
		NotchFilter<float> notch;
		notch.setParameters(1000.f, 100.f, 20.f);
		notch.setParameters(c.fs, c.f0, c.bw);
		EXPECT_EQ(notch.getNotchFreq(), 0.f);
		EXPECT_EQ(notch.getBandwidth(), 0.f);
		float x[3] = {1.f, -2.f, 3.f};
		notch.applyArray(x, 3);
		EXPECT_EQ(x[0], 1.f);
		EXPECT_EQ(x[1], -2.f);
		EXPECT_EQ(x[2], 3.f);
	}
}

TEST(NotchFilter, PrimesWithTheSteadyStateOfTheFirstSample)
{
	// A constant input passes at once (unit gain at 0 Hz), without a transient.
	NotchFilter<float> notch;
	notch.setParameters(1000.f, 100.f, 20.f);
	float x[6] = {3.f, 3.f, 3.f, 3.f, 3.f, 3.f};
	notch.applyArray(x, 6);

	for (const float y : x) {
		EXPECT_NEAR(y, 3.f, 1e-5f);
	}

	// Zero-length input reads nothing and leaves a fresh filter unprimed.
	NotchFilter<float> empty;
	empty.setParameters(1000.f, 100.f, 20.f);
	empty.applyArray(nullptr, 0);
	EXPECT_FALSE(empty.initialized());
}

TEST(NotchFilter, NonFiniteSampleRestartsTheFilterAtTheNextFiniteOne)
{
	// One bad sample at the start or in the middle of a noisy stream, fed
	// sample by sample or in one array: it passes unfiltered, and from the
	// next sample on the filter answers exactly as a fresh one fed the rest.
	struct Case {
		float bad;
		int position;
		bool array;
	};
	const Case cases[] = {
		{NAN, 0, false}, {NAN, 7, false}, {INFINITY, 7, false}, {-INFINITY, 7, true}, {NAN, 0, true}, {NAN, 7, true},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.bad << " at " << c.position << (c.array ? " in an array" : ""));
		float x[kSamples];

		for (int i = 0; i < kSamples; i++) {
			x[i] = float(scipy_ref::noise_input[i]);
		}

		x[c.position] = c.bad;

		NotchFilter<float> notch;
		notch.setParameters(1000.f, 100.f, 20.f);
		float y[kSamples];

		if (c.array) {
			std::copy(x, x + kSamples, y);
			notch.applyArray(y, kSamples);

		} else {
			for (int i = 0; i < kSamples; i++) {
				y[i] = notch.apply(x[i]);
			}
		}

		EXPECT_FALSE(std::isfinite(y[c.position]));

		NotchFilter<float> fresh;
		fresh.setParameters(1000.f, 100.f, 20.f);

		for (int i = c.position + 1; i < kSamples; i++) {
			ASSERT_EQ(y[i], fresh.apply(x[i])) << i;
		}
	}
}

TEST(NotchFilter, NonFiniteElementRestartsEveryElement)
{
	NotchFilter<matrix::Vector3f> notch;
	notch.setParameters(1000.f, 100.f, 20.f);
	NotchFilter<matrix::Vector3f> fresh;
	fresh.setParameters(1000.f, 100.f, 20.f);

	for (int i = 0; i < 5; i++) {
		notch.apply(matrix::Vector3f(float(i), 1.f, -1.f));
	}

	notch.apply(matrix::Vector3f(1.f, NAN, 2.f));

	for (int i = 0; i < kSamples; i++) {
		const float v = float(scipy_ref::noise_input[i]);
		const matrix::Vector3f a = notch.apply(matrix::Vector3f(v, -v, 2.f * v));
		const matrix::Vector3f b = fresh.apply(matrix::Vector3f(v, -v, 2.f * v));

		for (int k = 0; k < 3; k++) {
			ASSERT_EQ(a(k), b(k)) << i << " " << k;
		}
	}
}

TEST(NotchFilter, AttenuatesTheNotchFrequency)
{
	NotchFilter<float> notch;
	notch.setParameters(1000.f, 100.f, 20.f);
	float peak = 0.f;

	for (int i = 0; i < 2000; i++) {
		const float y = notch.apply(std::sin(2.f * float(M_PI) * 100.f * float(i) / 1000.f));

		if (i > 1000) {
			peak = std::fmax(peak, std::fabs(y));
		}
	}

	EXPECT_LT(peak, 1e-3f);
}

TEST(AlphaFilter, UpdateAndParameters)
{
	AlphaFilter<float> f;
	f.setParameters(0.01f, 0.09f); // alpha = 0.1
	EXPECT_FLOAT_EQ(f.getAlpha(), 0.1f);
	f.reset(1.f);
	EXPECT_FLOAT_EQ(f.update(2.f), 1.1f);
	EXPECT_FLOAT_EQ(f.update(2.f), 1.19f);
	EXPECT_FLOAT_EQ(f.getState(), 1.19f);

	// Not above FLT_EPSILON: alpha stays.
	f.setParameters(0.f, 0.f);
	EXPECT_FLOAT_EQ(f.getAlpha(), 0.1f);

	f.setAlpha(1.f);
	EXPECT_FLOAT_EQ(f.update(-4.f), -4.f);

	// Cut-off form: alpha = dt / (dt + 1 / (2 pi fc)).
	AlphaFilter<float> c;
	EXPECT_TRUE(c.setCutoffFreq(1000.f, 10.f));
	EXPECT_NEAR(c.getAlpha(), 0.001f / (0.001f + 1.f / (2.f * float(M_PI) * 10.f)), 1e-7f);
	EXPECT_FLOAT_EQ(c.getCutoffFreq(), 10.f);
	EXPECT_FALSE(c.setCutoffFreq(1000.f, 600.f));
	EXPECT_FLOAT_EQ(c.getAlpha(), 1.f);

	AlphaFilter<matrix::Vector2f> v(0.5f);
	v.reset(matrix::Vector2f(2.f, -2.f));
	const matrix::Vector2f s = v.update(matrix::Vector2f(0.f, 0.f));
	EXPECT_FLOAT_EQ(s(0), 1.f);
	EXPECT_FLOAT_EQ(s(1), -1.f);
}

TEST(MedianFilter, MedianOfTheWindow)
{
	MedianFilter<float, 9> m;

	// Until 9 samples are in, the zero slots take part.
	EXPECT_FLOAT_EQ(m.apply(5.f), 0.f);

	for (int i = 0; i < 4; i++) {
		m.insert(5.f);
	}

	EXPECT_FLOAT_EQ(m.median(), 5.f); // five 5s, four 0s

	const float values[9] = {3.f, -1.f, 100.f, 2.f, 2.f, -50.f, 7.f, 4.f, 1.f};

	for (const float v : values) {
		m.insert(v);
	}

	EXPECT_FLOAT_EQ(m.median(), 2.f);

	// The ring overwrites the oldest: two large values push the median up.
	m.insert(90.f);
	m.insert(80.f); // window: 100 2 2 -50 7 4 1 90 80
	EXPECT_FLOAT_EQ(m.median(), 4.f);
}
