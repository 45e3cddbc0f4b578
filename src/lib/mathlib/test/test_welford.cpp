// Running mean and (co)variance, including the counter limit.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <mathlib/mathlib.h>

using math::WelfordMean;
using math::WelfordMeanVector;

namespace
{

// Compares the running statistics of WelfordMean and WelfordMeanVector with reference values
// computed from the complete data. The scalar reference comes from twoPass(), which returns a
// Stats, while the vector test computes its own means and covariances in double. Further tests
// cover too few samples, non-finite input and the step past 65535 samples, where the count drops
// to about half and the statistics must stay nearly unchanged.
struct Stats {
	double mean, variance;
};

// Finds the mean first and then sums squared deviations from it, in double, so its rounding error
// is negligible next to the float results. x must not be empty, as the mean would be 0 / 0.
Stats twoPass(const std::vector<double> &x)
{
	double sum = 0;

	for (double v : x) {
		sum += v;
	}

	const double mean = sum / double(x.size());
	double ss = 0;

	for (double v : x) {
		ss += (v - mean) * (v - mean);
	}

	// Sample variance with divisor n - 1; a single value gives 0 instead of 0 / 0.
	return {mean, x.size() > 1 ? ss / double(x.size() - 1) : 0.0};
}

} // namespace

TEST(WelfordMean, MatchesTwoPassStatistics)
{
	struct Case {
		std::vector<double> x;
		double variance_tol; // relative
	};
	const Case cases[] = {
		{{2, 4, 4, 4, 5, 5, 7, 9}, 1e-6},
		{{-1.5, 1.5}, 1e-6},
		// Large offset, small spread: float keeps about 3 digits of the spread.
		{{1e4 + 0.1, 1e4 + 0.2, 1e4 + 0.3, 1e4 + 0.4}, 5e-3},
		{{0.001, -0.002, 0.003, 0.0, 0.0005, -0.001}, 1e-4},
	};

	for (const Case &c : cases) {
		WelfordMean<float> w;
		std::vector<double> as_float;

		for (double v : c.x) {
			w.update(float(v));
			// The reference gets the same rounded values as the filter. Near 1e4 floats are about
			// 0.001 apart, so the unrounded inputs would add an error that is not the filter's.
			as_float.push_back(double(float(v)));
		}

		const Stats ref = twoPass(as_float);
		EXPECT_EQ(w.count(), c.x.size());
		// The tolerance is relative for means above 1 in magnitude and absolute below, so a mean
		// near 0 does not demand an impossible precision.
		EXPECT_NEAR(w.mean(), ref.mean, 1e-6 * std::fmax(1.0, std::fabs(ref.mean)));
		EXPECT_NEAR(w.variance(), ref.variance, c.variance_tol * ref.variance);
		EXPECT_NEAR(w.standard_deviation(), std::sqrt(ref.variance), c.variance_tol * std::sqrt(ref.variance));
		EXPECT_EQ(w.valid(), c.x.size() > 2);
	}
}

TEST(WelfordMean, FewSamplesNeverDivideByZero)
{
	WelfordMean<float> w;
	EXPECT_EQ(w.variance(), 0.f);
	EXPECT_FALSE(w.valid());
	w.update(3.f);
	EXPECT_EQ(w.count(), 1);
	EXPECT_EQ(w.mean(), 3.f);
	EXPECT_EQ(w.variance(), 0.f);
	EXPECT_EQ(w.standard_deviation(), 0.f);
	w.update(5.f);
	// Samples 3 and 5 have mean 4 and squared deviations 1 + 1, divided by n - 1 = 1.
	EXPECT_FLOAT_EQ(w.variance(), 2.f);
	EXPECT_FALSE(w.valid());
	w.update(4.f);
	EXPECT_TRUE(w.valid());
}

TEST(WelfordMean, NonFiniteInputResets)
{
	for (const float bad : {NAN, INFINITY, -INFINITY}) {
		WelfordMean<float> w;
		w.update(1.f);
		w.update(2.f);
		w.update(bad);
		EXPECT_EQ(w.count(), 0);
		EXPECT_EQ(w.mean(), 0.f);
		// The first sample after the reset must define the mean alone, without a trace of 1 and 2.
		w.update(7.f);
		EXPECT_EQ(w.count(), 1);
		EXPECT_EQ(w.mean(), 7.f);
	}

	WelfordMean<float> w;
	w.update(1.f);
	w.reset();
	EXPECT_EQ(w.count(), 0);
	EXPECT_EQ(w.variance(), 0.f);
}

TEST(WelfordMean, CounterLimitKeepsMeanAndVariance)
{
	WelfordMean<float> w;

	for (int i = 0; i < 65535; i++) {
		w.update((i % 2) ? 1.5f : 0.5f);
	}

	// The checks below only make sense exactly at the limit, so the test stops here otherwise.
	ASSERT_EQ(w.count(), 65535);
	const float mean = w.mean();
	const float variance = w.variance();
	EXPECT_NEAR(mean, 1.f, 1e-4f);
	EXPECT_NEAR(variance, 0.25f, 1e-3f);

	// The next update halves the history's weight instead of wrapping the
	// counter or restarting the mean at the new sample.
	w.update(1.f);
	// 65535 is halved to 32768 and the new sample makes 32769.
	EXPECT_EQ(w.count(), 32769);
	EXPECT_NEAR(w.mean(), mean, 1e-5f);
	EXPECT_NEAR(w.variance(), variance, 1e-4f);
	EXPECT_TRUE(w.valid());

	// An outlier at the limit moves the mean by its share only.
	WelfordMean<float> o;

	for (int i = 0; i < 65535; i++) {
		o.update(1.f);
	}

	o.update(33.f);
	// The outlier is 32 above the mean and counts as one sample in 32769, so the mean rises by
	// about 0.00098.
	EXPECT_NEAR(o.mean(), 1.f + 32.f / 32769.f, 1e-5f);
	EXPECT_GT(o.variance(), 0.f);
	EXPECT_TRUE(std::isfinite(o.variance()));
}

TEST(WelfordMeanVector, MatchesTwoPassMeanAndCovariance)
{
	// These values are exact in float, so the double reference needs no rounding step.
	const double data[][3] = {
		{1, 2, 3}, {2, 1, 0}, {0.5, 4, -1}, {3, 3, 3}, {-2, 0, 1}, {1, -1, 2},
	};
	const size_t n = sizeof(data) / sizeof(data[0]);

	WelfordMeanVector<float, 3> w;

	for (const auto &d : data) {
		w.update(matrix::Vector3f(float(d[0]), float(d[1]), float(d[2])));
	}

	double mean[3] {};

	for (const auto &d : data) {
		for (int i = 0; i < 3; i++) {
			mean[i] += d[i] / double(n);
		}
	}

	const matrix::SquareMatrix<float, 3> cov = w.covariance();

	for (int r = 0; r < 3; r++) {
		EXPECT_NEAR(w.mean()(r), mean[r], 1e-5);

		for (int c = 0; c < 3; c++) {
			double s = 0;

			for (const auto &d : data) {
				s += (d[r] - mean[r]) * (d[c] - mean[c]);
			}

			EXPECT_NEAR(cov(r, c), s / double(n - 1), 1e-5) << r << ", " << c;
			// Exact equality: the two halves must match bit for bit, not just within rounding.
			EXPECT_EQ(cov(r, c), cov(c, r));
		}

		EXPECT_EQ(w.variance()(r), cov(r, r));
	}

	EXPECT_TRUE(w.valid());
	EXPECT_EQ(w.count(), n);
}

TEST(WelfordMeanVector, EdgeCases)
{
	WelfordMeanVector<float, 3> w;
	EXPECT_TRUE(w.covariance() == (matrix::SquareMatrix<float, 3>()));
	w.update(matrix::Vector3f(1.f, 2.f, 3.f));
	EXPECT_TRUE(w.covariance() == (matrix::SquareMatrix<float, 3>()));
	EXPECT_FLOAT_EQ(w.mean()(2), 3.f);

	// One NaN component discards the whole history, not just that axis.
	w.update(matrix::Vector3f(NAN, 0.f, 0.f));
	EXPECT_EQ(w.count(), 0);

	for (int i = 0; i < 65535; i++) {
		// The first two axes are exact opposites, so their covariance is close to -1; the third is
		// constant.
		const float s = (i % 2) ? 1.f : -1.f;
		w.update(matrix::Vector3f(s, -s, 2.f));
	}

	ASSERT_EQ(w.count(), 65535);
	const matrix::SquareMatrix<float, 3> cov = w.covariance();
	// This sample lies practically at the mean, so halving the history must leave the covariance
	// almost as it was.
	w.update(matrix::Vector3f(0.f, 0.f, 2.f));
	EXPECT_EQ(w.count(), 32769);
	EXPECT_NEAR(w.mean()(0), 0.f, 1e-4f);
	EXPECT_NEAR(w.mean()(2), 2.f, 1e-5f);
	EXPECT_NEAR(w.covariance()(0, 0), cov(0, 0), 1e-4f);
	EXPECT_NEAR(w.covariance()(0, 1), cov(0, 1), 1e-4f);
	EXPECT_NEAR(cov(0, 1), -1.f, 1e-3f);
}
