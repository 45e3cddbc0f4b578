// The effectiveness models on a bare board: a table of airframes set up
// through their parameters, each matrix checked against one worked out here
// in double precision from the rotor positions, axes and coefficients and
// the surfaces' torques; then the per-block rules (tilted axes, tilt
// offsets, flap slew, stopped motors, count limits).

#include "../ActuatorEffectivenessCustom.hpp"
#include "../ActuatorEffectivenessFixedWing.hpp"
#include "../ActuatorEffectivenessMCTilt.hpp"
#include "../ActuatorEffectivenessMultirotor.hpp"
#include "../ActuatorEffectivenessRover.hpp"
#include "../ActuatorEffectivenessUUV.hpp"

#include <parameters/param.h>

#include <gtest/gtest.h>
#include <tav_test/bare_board.h>
#include <tav_test/module_board.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace
{

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("actuator_effectiveness"));

using Matrix6x16 = std::array<std::array<double, 16>, 6>;
using Configuration = ActuatorEffectiveness::Configuration;

// Writes a float parameter from a double. param_set() takes a pointer to the value, so the
// converted number needs a variable of its own. A failed ASSERT_EQ only leaves this helper; the
// calling test goes on.
void set_float(const std::string &name, double value)
{
	const float v = (float)value;
	ASSERT_EQ(param_set(param_find(name.c_str()), &v), 0) << name;
}

// For integer parameters. The value is handed over by address, so an integer parameter must not go
// through set_float(), which would pass the bytes of a float.
void set_int(const std::string &name, int32_t value)
{
	ASSERT_EQ(param_set(param_find(name.c_str()), &value), 0) << name;
}

std::string indexed(const char *prefix, int i, const char *suffix)
{
	return std::string(prefix) + std::to_string(i) + suffix;
}

// One rotor as the tests describe it, in double precision so that the expected columns do not
// share the rounding of the code under test. x points forward, y right and z down, so an upward
// axis is (0, 0, -1).
struct Rotor {
	double x, y, z;      // position, m
	double ax, ay, az;   // thrust axis (need not be unit length)
	double ct, km;
};

// The type is the number stored in the parameter, for example 1 for a left aileron and 9 for a
// left flap. The torques are the column entries expected for a surface that controls attitude.
struct Surface {
	int32_t type;
	double roll, pitch, yaw;
	double trim;
};

// A rotor on an arm at `deg` from the nose, `r` out, spinning by km.
Rotor arm(double deg, double r, double km, double z = 0.)
{
	// The angle runs clockwise seen from above: 90 degrees at 0.2 m is (0, 0.2), the right side,
	// and 180 degrees is the tail.
	const double a = deg * M_PI / 180.;
	return Rotor{r * cos(a), r * sin(a), z, 0., 0., -1., 6.5, km};
}

// The column of one rotor from first principles: thrust F = ct * unit
// axis; torque = position x F, plus the drag moment -km * F.
void rotor_column(const Rotor &r, Matrix6x16 &m, int col, bool drag = true)
{
	// The axis must not be zero, or the divisions below give NaN; callers leave out such rotors.
	const double n = sqrt(r.ax * r.ax + r.ay * r.ay + r.az * r.az);
	const double f[3] = {r.ct * r.ax / n, r.ct * r.ay / n, r.ct * r.az / n};
	const double km = drag ? r.km : 0.;
	// For arm(45, 0.25, 0.05) the position is about (0.177, 0.177, 0) and the force (0, 0, -6.5),
	// which gives roll -1.149, pitch 1.149 and yaw 0.325.
	m[0][col] = r.y * f[2] - r.z * f[1] - km * f[0];
	m[1][col] = r.z * f[0] - r.x * f[2] - km * f[1];
	m[2][col] = r.x * f[1] - r.y * f[0] - km * f[2];
	m[3][col] = f[0];
	m[4][col] = f[1];
	m[5][col] = f[2];
}

// Has to run before a model is constructed, because the rotor block reads its parameters in the
// constructor. Parameters of rotors beyond the new count keep their old values but are not read.
void configure_rotors(const std::vector<Rotor> &rotors)
{
	set_int("CA_ROTOR_COUNT", (int32_t)rotors.size());

	for (size_t i = 0; i < rotors.size(); ++i) {
		const Rotor &r = rotors[i];
		const int n = (int)i;
		set_float(indexed("CA_ROTOR", n, "_PX"), r.x);
		set_float(indexed("CA_ROTOR", n, "_PY"), r.y);
		set_float(indexed("CA_ROTOR", n, "_PZ"), r.z);
		set_float(indexed("CA_ROTOR", n, "_AX"), r.ax);
		set_float(indexed("CA_ROTOR", n, "_AY"), r.ay);
		set_float(indexed("CA_ROTOR", n, "_AZ"), r.az);
		set_float(indexed("CA_ROTOR", n, "_CT"), r.ct);
		set_float(indexed("CA_ROTOR", n, "_KM"), r.km);
	}
}

// Flap and spoiler scales are not set here; a test that needs one writes it itself, as with
// CA_SV_CS0_FLAP.
void configure_surfaces(const std::vector<Surface> &surfaces)
{
	set_int("CA_SV_CS_COUNT", (int32_t)surfaces.size());

	for (size_t i = 0; i < surfaces.size(); ++i) {
		const int n = (int)i;
		set_int(indexed("CA_SV_CS", n, "_TYPE"), surfaces[i].type);
		set_float(indexed("CA_SV_CS", n, "_TRQ_R"), surfaces[i].roll);
		set_float(indexed("CA_SV_CS", n, "_TRQ_P"), surfaces[i].pitch);
		set_float(indexed("CA_SV_CS", n, "_TRQ_Y"), surfaces[i].yaw);
		set_float(indexed("CA_SV_CS", n, "_TRIM"), surfaces[i].trim);
	}
}

void expect_matrix(const ActuatorEffectiveness::EffectivenessMatrix &got, const Matrix6x16 &want, const char *name)
{
	// Checks all 96 entries, so columns that no actuator uses must be zero too.
	for (int row = 0; row < 6; ++row) {
		for (int col = 0; col < 16; ++col) {
			EXPECT_NEAR(got(row, col), want[row][col], 1e-5) << name << " row " << row << " column " << col;
		}
	}
}

// Starts each test from default parameters, since the parameter store outlives a single test.
class Effectiveness : public ::testing::Test
{
protected:
	void SetUp() override { param_reset_all(); }
};

struct MulticopterCase {
	const char *name;
	std::vector<Rotor> rotors;
};

// Compares the model with rotor_column() for flat, coaxial, canted and degenerate layouts. Roll
// and pitch mainly show the lever arms, while yaw shows the drag moments.
TEST_F(Effectiveness, MultirotorMatricesMatchTheGeometry)
{
	const double km = 0.05;
	const std::vector<MulticopterCase> cases = {
		{"quad X", {arm(45, 0.25, km), arm(-135, 0.25, km), arm(-45, 0.25, -km), arm(135, 0.25, -km)}},
		{"quad +", {arm(90, 0.2, km), arm(-90, 0.2, km), arm(0, 0.2, -km), arm(180, 0.2, -km)}},
		{"hexa", {arm(0, 0.3, -km), arm(60, 0.3, km), arm(120, 0.3, -km), arm(180, 0.3, km), arm(240, 0.3, -km), arm(300, 0.3, km)}},
		{"octo coaxial", {
				arm(45, 0.25, km, -0.05), arm(45, 0.25, -km, 0.05), arm(-45, 0.25, -km, -0.05), arm(-45, 0.25, km, 0.05),
				arm(135, 0.25, -km, -0.05), arm(135, 0.25, km, 0.05), arm(-135, 0.25, km, -0.05), arm(-135, 0.25, -km, 0.05)
			}
		},
		// Canted rotors, an unnormalized axis and another thrust coefficient.
		{"canted quad", {
				Rotor{0.2, 0.2, 0., 0.1, -0.1, -2., 5., 0.03}, Rotor{-0.2, -0.2, 0., -0.1, 0.1, -2., 5., 0.03},
				Rotor{0.2, -0.2, 0., 0.1, 0.1, -1., 5., -0.03}, Rotor{-0.2, 0.2, 0., -0.1, -0.1, -1., 5., -0.03}
			}
		},
		// A degenerate rotor takes a column that stays zero.
		{"zero axis and zero ct", {arm(0, 0.2, km), Rotor{0.1, 0., 0., 0., 0., 0., 6.5, km}, Rotor{0.1, 0., 0., 0., 0., -1., 0., km}}},
	};

	for (const MulticopterCase &c : cases) {
		param_reset_all();
		configure_rotors(c.rotors);
		ActuatorEffectivenessMultirotor model(nullptr);
		// A new configuration for each airframe, because addActuators() appends to whatever the
		// configuration already holds.
		Configuration config{};
		ASSERT_TRUE(model.getEffectivenessMatrix(config, EffectivenessUpdateReason::CONFIGURATION_UPDATE)) << c.name;

		Matrix6x16 want{};

		for (size_t i = 0; i < c.rotors.size(); ++i) {
			const Rotor &r = c.rotors[i];

			// Mirrors the two skips in computeEffectivenessMatrix(), zero axis and zero
			// coefficient. The expected column stays zero, while the counts checked below still
			// include the rotor.
			if ((r.ax != 0. || r.ay != 0. || r.az != 0.) && r.ct != 0.) {
				rotor_column(r, want, (int)i);
			}
		}

		expect_matrix(config.effectiveness_matrices[0], want, c.name);
		EXPECT_EQ(config.num_actuators[(int)ActuatorType::MOTORS], (int)c.rotors.size()) << c.name;
		EXPECT_EQ(config.num_actuators_matrix[0], (int)c.rotors.size()) << c.name;
		// The filled configuration is passed again; without an external update the model must
		// decline instead of adding the rotors a second time.
		EXPECT_FALSE(model.getEffectivenessMatrix(config, EffectivenessUpdateReason::NO_EXTERNAL_UPDATE)) << c.name;
	}
}

// Checks one rotor against literal numbers instead of rotor_column(), so that a mistake made in
// both formulas would show. Flipping km must change only the yaw entry, from 0.325 to -0.325.
TEST_F(Effectiveness, RotorColumnOfTheWorkedExample)
{
	for (double km : {0.05, -0.05}) {
		param_reset_all();
		configure_rotors({Rotor{1., 1., 0., 0., 0., -1., 6.5, km}});
		ActuatorEffectivenessMultirotor model(nullptr);
		Configuration config{};
		ASSERT_TRUE(model.getEffectivenessMatrix(config, EffectivenessUpdateReason::CONFIGURATION_UPDATE));
		const float want[6] = {-6.5f, 6.5f, (float)(6.5 * km), 0.f, 0.f, -6.5f};

		for (int row = 0; row < 6; ++row) {
			EXPECT_NEAR(config.effectiveness_matrices[0](row, 0), want[row], 1e-5) << "km " << km << " row " << row;
		}
	}
}

// The motor takes column 0 and the surfaces follow from column 1. The propeller sits 0.05 m below
// the centre, so its lever arm gives 0.05 * 6.5 = 0.325 of pitch torque.
TEST_F(Effectiveness, FixedWingPropellerAndSurfaces)
{
	// The propeller's drag moment is not modelled; its lever arm is.
	const Rotor propeller{0.1, 0., 0.05, 1., 0., 0., 6.5, 0.05};
	configure_rotors({propeller});
	const std::vector<Surface> surfaces = {
		{1, -0.5, 0., 0., 0.},   // left aileron
		{2, 0.5, 0., 0., 0.},    // right aileron
		{3, 0., 1., 0., 0.1},    // elevator with trim
		{4, 0., 0., 1., -0.05},  // rudder with trim
		{9, 0.7, 0.3, 0.2, 0.},  // left flap: no torque whatever its parameters
	};
	configure_surfaces(surfaces);

	ActuatorEffectivenessFixedWing model(nullptr);
	Configuration config{};
	ASSERT_TRUE(model.getEffectivenessMatrix(config, EffectivenessUpdateReason::CONFIGURATION_UPDATE));

	Matrix6x16 want{};
	// Drag is left out because the fixed wing switches the propeller torque off; with it the roll
	// entry would be -0.05 * 6.5 = -0.325.
	rotor_column(propeller, want, 0, false);

	for (size_t i = 0; i < surfaces.size(); ++i) {
		const bool moves_attitude = surfaces[i].type != 9;
		want[0][1 + i] = moves_attitude ? surfaces[i].roll : 0.;
		want[1][1 + i] = moves_attitude ? surfaces[i].pitch : 0.;
		want[2][1 + i] = moves_attitude ? surfaces[i].yaw : 0.;
		// Trim is indexed by actuator, not by surface, hence the offset of one for the propeller.
		EXPECT_NEAR(config.trim[0](1 + i), surfaces[i].trim, 1e-6) << "surface " << i;
	}

	expect_matrix(config.effectiveness_matrices[0], want, "fixed wing");
	EXPECT_EQ(config.num_actuators[(int)ActuatorType::MOTORS], 1);
	EXPECT_EQ(config.num_actuators[(int)ActuatorType::SERVOS], 5);
}

TEST_F(Effectiveness, TricopterYawsWithTheRearTilt)
{
	// Two front rotors, one rear rotor on a tilt servo that leans it to the
	// right; the tilt gives yaw, so the rotors give none.
	const std::vector<Rotor> rotors = {arm(60, 0.3, 0.05), arm(-60, 0.3, -0.05), arm(180, 0.3, 0.05)};
	configure_rotors(rotors);
	// Tilt numbers in the rotor parameters start at 1, so this refers to CA_SV_TL0.
	set_int("CA_ROTOR2_TILT", 1);
	set_int("CA_SV_TL_COUNT", 1);
	set_int("CA_SV_TL0_CT", 1);      // yaw
	set_float("CA_SV_TL0_TD", 90.);  // towards the right
	set_float("CA_SV_TL0_MINA", -45.);
	set_float("CA_SV_TL0_MAXA", 45.);

	ActuatorEffectivenessMCTilt model(nullptr);
	Configuration config{};
	ASSERT_TRUE(model.getEffectivenessMatrix(config, EffectivenessUpdateReason::CONFIGURATION_UPDATE));

	Matrix6x16 want{};

	for (size_t i = 0; i < rotors.size(); ++i) {
		rotor_column(rotors[i], want, (int)i);
		// The model turns off yaw by differential thrust as soon as one tilt controls yaw, so the
		// drag moments vanish from row 2.
		want[2][i] = 0.;
	}

	// Leaning the rear rotor's thrust to +y behind the centre turns the
	// nose to the left: negative yaw.
	want[2][3] = -1.;
	expect_matrix(config.effectiveness_matrices[0], want, "tricopter");
	EXPECT_EQ(config.num_actuators[(int)ActuatorType::SERVOS], 1);
	EXPECT_NEAR(model.tiltOffsets()(3), 0.f, 1e-6);
}

TEST_F(Effectiveness, RoversAndUnderwaterVehicle)
{
	Configuration ackermann{};
	ASSERT_TRUE(ActuatorEffectivenessRoverAckermann().getEffectivenessMatrix(ackermann,
			EffectivenessUpdateReason::CONFIGURATION_UPDATE));
	Matrix6x16 want{};
	want[3][0] = 1.;
	want[2][1] = 1.;
	expect_matrix(ackermann.effectiveness_matrices[0], want, "ackermann");

	Configuration differential{};
	ASSERT_TRUE(ActuatorEffectivenessRoverDifferential().getEffectivenessMatrix(differential,
			EffectivenessUpdateReason::CONFIGURATION_UPDATE));
	want = Matrix6x16{};
	// The first motor turns the nose to the right, which is positive yaw, and the second one to
	// the left; both share the thrust.
	want[2][0] = 0.5;
	want[2][1] = -0.5;
	want[3][0] = 0.5;
	want[3][1] = 0.5;
	expect_matrix(differential.effectiveness_matrices[0], want, "differential");

	// Horizontal and vertical thrusters, with drag moment.
	const std::vector<Rotor> thrusters = {
		Rotor{0.2, 0.1, 0., 1., 0., 0., 6.5, 0.05}, Rotor{0.2, -0.1, 0., 1., 0., 0., 6.5, -0.05},
		Rotor{0.1, 0.2, 0., 0., 0., -1., 6.5, 0.05}, Rotor{-0.1, -0.2, 0., 0., 0., -1., 6.5, -0.05},
	};
	configure_rotors(thrusters);
	ActuatorEffectivenessUUV uuv(nullptr);
	Configuration config{};
	ASSERT_TRUE(uuv.getEffectivenessMatrix(config, EffectivenessUpdateReason::CONFIGURATION_UPDATE));
	want = Matrix6x16{};

	// The drag term is kept here: the first forward thruster gets a roll entry of -0.05 * 6.5 =
	// -0.325, and the second the opposite.
	for (size_t i = 0; i < thrusters.size(); ++i) {
		rotor_column(thrusters[i], want, (int)i);
	}

	expect_matrix(config.effectiveness_matrices[0], want, "uuv");
}

TEST_F(Effectiveness, TiltedAxis)
{
	// A tilt of 90 degrees towards the front swings the axis from up to straight forward.
	const matrix::Vector3f forward = ActuatorEffectivenessRotors::tiltedAxis(M_PI_2, 0.f);
	EXPECT_NEAR(forward(0), 1.f, 1e-6);
	EXPECT_NEAR(forward(1), 0.f, 1e-6);
	EXPECT_NEAR(forward(2), 0.f, 1e-6);

	for (float direction : {0.f, 1.f, 3.f}) {
		const matrix::Vector3f up = ActuatorEffectivenessRotors::tiltedAxis(0.f, direction);
		EXPECT_NEAR(up(0), 0.f, 1e-6);
		EXPECT_NEAR(up(1), 0.f, 1e-6);
		EXPECT_NEAR(up(2), -1.f, 1e-6);
	}
}

TEST_F(Effectiveness, AxesFollowTheCollectiveTilt)
{
	// Rotor 0 on tilt 1 (0..90 degrees, leaning right), rotor 1 on a tilt
	// that does not exist, rotor 2 untilted.
	configure_rotors({arm(0, 0.2, 0.05), arm(120, 0.2, -0.05), arm(240, 0.2, 0.05)});
	set_int("CA_ROTOR0_TILT", 1);
	// Refers to tilt index 2 while only one tilt is configured, so the rotor has to be treated as
	// untilted.
	set_int("CA_ROTOR1_TILT", 3);
	set_int("CA_SV_TL_COUNT", 1);
	set_float("CA_SV_TL0_TD", 90.);
	ActuatorEffectivenessTilts tilts(nullptr);
	ActuatorEffectivenessRotors rotors(nullptr, ActuatorEffectivenessRotors::AxisConfiguration::FixedUpwards, true);

	struct Case {
		float control;
		double angle_deg;
	};

	// The control maps linearly onto 0 to 90 degrees, and NaN falls back to the minimum angle.
	for (const Case &c : {Case{-1.f, 0.}, Case{0.f, 45.}, Case{1.f, 90.}, Case{NAN, 0.}}) {
		EXPECT_EQ(rotors.updateAxisFromTilts(tilts, c.control), 0b110u);
		const matrix::Vector3f &axis = rotors.geometry().rotors[0].axis;
		const double a = c.angle_deg * M_PI / 180.;
		EXPECT_NEAR(axis(0), 0., 1e-6) << "control " << c.control;
		EXPECT_NEAR(axis(1), sin(a), 1e-6) << "control " << c.control;
		EXPECT_NEAR(axis(2), -cos(a), 1e-6) << "control " << c.control;
		EXPECT_NEAR(rotors.geometry().rotors[1].axis(2), -1.f, 1e-6);
	}
}

TEST_F(Effectiveness, TiltOffsetPointsAZeroControlUpwards)
{
	struct Case {
		double min_deg, max_deg, offset;
	};

	// The offset is -1 - 2 * min / (max - min): for 0 to 90 degrees that is -1, and for -30 to 90
	// it is -0.5. The case with equal limits checks that nothing is divided by zero and the offset
	// stays 0.
	for (const Case &c : {Case{-45., 45., 0.}, Case{0., 90., -1.}, Case{-30., 90., -0.5}, Case{10., 10., 0.}}) {
		param_reset_all();
		configure_rotors({arm(0, 0.2, 0.05)});
		set_int("CA_ROTOR0_TILT", 1);
		set_int("CA_SV_TL_COUNT", 1);
		set_float("CA_SV_TL0_MINA", c.min_deg);
		set_float("CA_SV_TL0_MAXA", c.max_deg);
		ActuatorEffectivenessMCTilt model(nullptr);
		Configuration config{};
		ASSERT_TRUE(model.getEffectivenessMatrix(config, EffectivenessUpdateReason::CONFIGURATION_UPDATE));
		EXPECT_NEAR(model.tiltOffsets()(1), c.offset, 1e-6) << c.min_deg << ".." << c.max_deg;

		ActuatorEffectiveness::ActuatorVector sp;
		// sp starts at zero, so the result is the offset alone. It also stands in for the minimum
		// and maximum, which this model ignores.
		model.updateSetpoint(matrix::Vector<float, 6>(), 0, sp, sp, sp);
		EXPECT_NEAR(sp(1), c.offset, 1e-6);
		EXPECT_EQ(sp(0), 0.f);
	}
}

TEST_F(Effectiveness, FlapsSlewAtHalfPerSecond)
{
	configure_rotors({});
	configure_surfaces({{9, 0., 0., 0., 0.}, {1, -0.5, 0., 0., 0.}});
	set_float("CA_SV_CS0_FLAP", 0.8);
	ActuatorEffectivenessControlSurfaces surfaces(nullptr);

	// From 0 towards 1 at 0.5 per second: 2 s to get there.
	ActuatorEffectiveness::ActuatorVector sp;
	const float dt = 0.01f;

	// Runs past the 200 steps that the full travel takes, to show that the value then holds at 1.
	for (int step = 1; step <= 250; ++step) {
		// applyFlaps() adds to the vector, so it has to be cleared before every step.
		sp.setZero();
		surfaces.applyFlaps(1.f, 0, dt, sp);
		const double slewed = std::min(1., 0.5 * dt * step);
		// The first step gives (2 * 0.005 - 1) * 0.8 = -0.792; at full travel the result is 0.8.
		ASSERT_NEAR(sp(0), (2. * slewed - 1.) * 0.8, 1e-4) << "step " << step;
		ASSERT_EQ(sp(1), 0.f) << "a surface without flap scale is untouched";
	}
}

TEST_F(Effectiveness, MotorsStopBelowTwoPercent)
{
	// Makes the stop method callable from the test, which can then pass a mask of its own.
	struct Probe : ActuatorEffectivenessRoverDifferential {
		using ActuatorEffectiveness::stopMaskedMotorsWithZeroThrust;
	} model;

	ActuatorEffectiveness::ActuatorVector sp;
	// A setpoint just below the limit stops the motor; exactly 0.02 keeps it running.
	sp(0) = 0.019f;
	sp(1) = 0.02f;
	sp(2) = 0.f; // not in the mask
	model.stopMaskedMotorsWithZeroThrust(0b011u, sp);
	EXPECT_EQ(model.getStoppedMotors(), 0b001u);

	// The size counts, not the sign: a reversed motor keeps running, and one stopped by the
	// previous call is released again.
	sp(0) = -0.5f;
	model.stopMaskedMotorsWithZeroThrust(0b011u, sp);
	EXPECT_EQ(model.getStoppedMotors(), 0u);

	// Each cycle the model stops its own motors: the rover's two drives.
	Configuration config{};
	// Building the matrix sets the model's own mask of stoppable motors, which the update below
	// relies on.
	ASSERT_TRUE(model.getEffectivenessMatrix(config, EffectivenessUpdateReason::CONFIGURATION_UPDATE));
	sp.setZero();
	sp(1) = 0.5f;
	model.updateSetpoint(matrix::Vector<float, 6>(), 0, sp, sp, sp);
	EXPECT_EQ(model.getStoppedMotors(), 0b01u);
}

TEST_F(Effectiveness, CountsAboveTheTablesAreLimited)
{
	// More tilts and surfaces than the tables hold: the first ones are used,
	// nothing past the tables is read, and the log says so.
	configure_rotors({arm(0, 0.2, 0.05)});
	set_int("CA_SV_TL_COUNT", 9);
	set_int("CA_SV_CS_COUNT", 40);
	tav_test::ModuleBoard::take_log();

	ActuatorEffectivenessTilts tilts(nullptr);
	EXPECT_EQ(tilts.count(), ActuatorEffectivenessTilts::MAX_COUNT);

	ActuatorEffectivenessControlSurfaces surfaces(nullptr);
	EXPECT_EQ(surfaces.count(), ActuatorEffectivenessControlSurfaces::MAX_COUNT);

	Configuration config{};
	ASSERT_TRUE(surfaces.getEffectivenessMatrix(config, EffectivenessUpdateReason::CONFIGURATION_UPDATE));
	EXPECT_EQ(config.num_actuators[(int)ActuatorType::SERVOS], 8);

	std::string log;

	for (const std::string &line : tav_test::ModuleBoard::take_log()) {
		log += line + "\n";
	}

	// The message has to name the parameter, the value found and the limit used instead.
	EXPECT_NE(log.find("CA_SV_TL_COUNT 9 above 4, using 4"), std::string::npos) << log;
	EXPECT_NE(log.find("CA_SV_CS_COUNT 40 above 8, using 8"), std::string::npos) << log;
}

TEST_F(Effectiveness, ConfigurationRefusesMisorderedOrExcessActuators)
{
	Configuration config{};

	// Sixteen servos fill every column, each returning the next index; one more has to be refused
	// with -1.
	for (int i = 0; i < 16; ++i) {
		EXPECT_EQ(config.addActuator(ActuatorType::SERVOS, matrix::Vector3f(), matrix::Vector3f()), i);
	}

	EXPECT_EQ(config.addActuator(ActuatorType::SERVOS, matrix::Vector3f(), matrix::Vector3f()), -1);

	Configuration servo_first{};
	servo_first.addActuator(ActuatorType::SERVOS, matrix::Vector3f(), matrix::Vector3f());
	EXPECT_EQ(servo_first.addActuator(ActuatorType::MOTORS, matrix::Vector3f(), matrix::Vector3f()), -1);

	// A rotor block after servos refuses, and the custom model reports it.
	configure_rotors({arm(0, 0.2, 0.05)});
	ActuatorEffectivenessRotors rotors(nullptr);
	// addActuators() finds a servo already counted and returns before it writes a rotor column.
	EXPECT_FALSE(rotors.addActuators(servo_first));
}

} // namespace
