#pragma once

// Independent references for tests of delta-angle integration.

#include <array>
#include <cmath>
#include <vector>

namespace tav_test
{

// An independent reference: the attitude change over an interval for a body
// rate that is linear between the samples (which is what the trapezoid
// assumes), integrated as a quaternion with many small RK4 steps in double
// precision, returned as a rotation vector.
inline std::array<double, 3> reference_rotation(const std::vector<std::array<double, 3>> &rates, double h)
{
	using Q = std::array<double, 4>;   // w, x, y, z
	const auto mul = [](const Q & a, const Q & b) {
		return Q{a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3],
			 a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
			 a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1],
			 a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
	};
	const auto qdot = [&](const Q & q, const std::array<double, 3> &w) {
		Q d = mul(q, Q{0., w[0], w[1], w[2]});

		for (double &x : d) { x *= 0.5; }

		return d;
	};
	const auto axpy = [](const Q & q, double s, const Q & d) {
		return Q{q[0] + s * d[0], q[1] + s * d[1], q[2] + s * d[2], q[3] + s * d[3]};
	};

	Q q{1., 0., 0., 0.};
	const int sub = 200;
	const double ds = h / sub;

	for (size_t k = 1; k < rates.size(); k++) {
		const auto rate_at = [&](double u) {
			return std::array<double, 3> {rates[k - 1][0] + (rates[k][0] - rates[k - 1][0]) * u,
						      rates[k - 1][1] + (rates[k][1] - rates[k - 1][1]) * u,
						      rates[k - 1][2] + (rates[k][2] - rates[k - 1][2]) * u};
		};

		for (int s = 0; s < sub; s++) {
			const double u0 = double(s) / sub;
			const double um = (s + 0.5) / sub;
			const double u1 = double(s + 1) / sub;
			const Q k1 = qdot(q, rate_at(u0));
			const Q k2 = qdot(axpy(q, ds / 2, k1), rate_at(um));
			const Q k3 = qdot(axpy(q, ds / 2, k2), rate_at(um));
			const Q k4 = qdot(axpy(q, ds, k3), rate_at(u1));

			for (int i = 0; i < 4; i++) {
				q[i] += ds / 6 * (k1[i] + 2 * k2[i] + 2 * k3[i] + k4[i]);
			}

			const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);

			for (double &x : q) { x /= n; }
		}
	}

	const double s = std::sqrt(q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
	const double angle = 2. * std::atan2(s, q[0]);
	const double f = (s > 0.) ? angle / s : 2.;
	return {q[1] * f, q[2] * f, q[3] * f};
}

// Body rate of a classic coning motion: the body's x-z plane sweeps a cone
// of half-angle theta at Omega, R(t) = Rz(Omega t) Rx(theta) Rz(-Omega t).
inline std::array<double, 3> coning_rate(double t, double omega, double theta)
{
	return {-omega * std::sin(theta) * std::sin(omega * t),
		omega * std::sin(theta) * std::cos(omega * t),
		omega * (std::cos(theta) - 1.)};
}

} // namespace tav_test
