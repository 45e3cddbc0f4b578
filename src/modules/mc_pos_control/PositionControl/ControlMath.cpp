#include "ControlMath.hpp"

#include <float.h>
#include <math.h>

using matrix::Dcmf;
using matrix::Eulerf;
using matrix::Quatf;
using matrix::Vector2f;
using matrix::Vector3f;

namespace ControlMath
{

void thrustToAttitude(const Vector3f &thr_sp, const float yaw_sp, vehicle_attitude_setpoint_s &att_sp)
{
	bodyzToAttitude(-thr_sp, yaw_sp, att_sp);
	att_sp.thrust_body[2] = -thr_sp.length();
}

void bodyzToAttitude(Vector3f body_z, const float yaw_sp, vehicle_attitude_setpoint_s &att_sp)
{
	// No direction given: level.
	if (body_z.norm_squared() < FLT_EPSILON) {
		body_z(2) = 1.f;
	}

	body_z.normalize();

	// The heading's y axis in the horizontal plane.
	const Vector3f y_C(-sinf(yaw_sp), cosf(yaw_sp), 0.f);
	Vector3f body_x = y_C % body_z;

	// Upside down the nose stays on the heading.
	if (body_z(2) < 0.f) {
		body_x = -body_x;
	}

	// Thrust horizontal: the heading cannot be kept, body x goes up.
	if (fabsf(body_z(2)) < 0.000001f) {
		body_x = Vector3f(0.f, 0.f, 1.f);
	}

	body_x.normalize();
	const Vector3f body_y = body_z % body_x;

	Dcmf R_sp;

	for (int i = 0; i < 3; i++) {
		R_sp(i, 0) = body_x(i);
		R_sp(i, 1) = body_y(i);
		R_sp(i, 2) = body_z(i);
	}

	const Quatf q_sp(R_sp);
	q_sp.copyTo(att_sp.q_d);

	const Eulerf euler(R_sp);
	att_sp.roll_body = euler.phi();
	att_sp.pitch_body = euler.theta();
	att_sp.yaw_body = euler.psi();
}

void limitTilt(Vector3f &body_unit, const Vector3f &world_unit, const float max_angle)
{
	const float dot_product_unit = body_unit.dot(world_unit);
	const float angle = fminf(acosf(fminf(fmaxf(dot_product_unit, -1.f), 1.f)), max_angle);

	// The part of body_unit across world_unit gives the direction of the tilt.
	Vector3f rejection = body_unit - (dot_product_unit * world_unit);

	if (rejection.norm_squared() < FLT_EPSILON) {
		rejection(0) = 1.f;
	}

	body_unit = cosf(angle) * world_unit + sinf(angle) * rejection.unit();
}

Vector2f constrainXY(const Vector2f &a, const Vector2f &b, const float max)
{
	if ((a + b).norm() <= max) {
		return a + b;
	}

	if (a.norm() >= max) {
		return a.normalized() * max;
	}

	if ((b - a).norm() < 0.001f) {
		return a.normalized() * max;
	}

	if (a.norm() < 0.001f) {
		return b.normalized() * max;
	}

	// The point a + s u on the circle of radius max, u the direction of b:
	// |a + s u|^2 = max^2 gives s^2 + 2 m s + c = 0.
	const Vector2f u = b.normalized();
	const float m = u.dot(a);
	const float c = a.dot(a) - max * max;
	const float s = -m + sqrtf(m * m - c);
	return a + u * s;
}

void addIfNotNan(float &setpoint, const float addition)
{
	if (isfinite(setpoint) && isfinite(addition)) {
		setpoint += addition;

	} else if (!isfinite(setpoint)) {
		setpoint = addition;
	}
}

void addIfNotNanVector3f(Vector3f &setpoint, const Vector3f &addition)
{
	for (int i = 0; i < 3; i++) {
		addIfNotNan(setpoint(i), addition(i));
	}
}

void setZeroIfNanVector3f(Vector3f &vector)
{
	for (int i = 0; i < 3; i++) {
		if (!isfinite(vector(i))) {
			vector(i) = 0.f;
		}
	}
}

} // namespace ControlMath
