// Collision prevention on a substituted clock: the obstacle map from
// messages and distance sensors, the limited setpoint over a table of maps,
// outside input that must enter nothing and never read out of bounds, and
// the switch to loiter when the data stops.

#include <CollisionPrevention.hpp>

#include <parameters/param.h>

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/module_command.h>
#include <tav_test/topic_bus.h>

#include <cmath>
#include <map>
#include <string>

using matrix::Vector2f;

namespace
{

::testing::Environment *const g_env =
	::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("collision_prevention"));

// The pointer goes to param_set without a type, so the overload has to match the parameter's own
// type. ASSERT_EQ in a void helper ends only the helper: the failure is recorded and the calling
// test runs on.
void set_param(const char *name, float v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }
void set_param(const char *name, int32_t v) { ASSERT_EQ(param_set(param_find(name), &v), 0) << name; }

constexpr double DEG = M_PI / 180.0;
constexpr uint16_t NO_DATA = UINT16_MAX;

// Every test starts well after the data of the one before, so that nothing
// left on the bus is fresh.
hrt_abstime g_epoch = 1000000000;

// Opens the protected parts of the class to the tests. Only getTime() is replaced, which is
// enough, because getElapsedTime() calls it too.
class TestCollisionPrevention : public CollisionPrevention
{
public:
	// Parameters are read here, so a test has to call set_param before it constructs the object.
	TestCollisionPrevention() : CollisionPrevention(nullptr) { updateParams(); }

	// Copied from g_epoch at construction, so the epoch has to be advanced first. Later changes to
	// either one do not reach the other.
	hrt_abstime now{g_epoch};
	hrt_abstime getTime() override { return now; }

	bool inFov(int bin) const { return _data_fov[bin]; }
};

class CollisionPreventionTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The reset comes first, or it would undo the values set below. It also drops what an
		// earlier test changed, such as CP_GO_NO_DATA or the MAVLink ids.
		param_reset_all();
		// 100 s in microseconds. The step has to exceed the time by which a test runs its own
		// clock past g_epoch, which is 10 s in the loiter test.
		g_epoch += 100000000;
		set_param("CP_DIST", 1.f);
		set_param("CP_GUIDE_ANG", 0.f);
		set_param("MPC_XY_P", 0.95f);
		set_param("MPC_ACC_HOR", 3.f);
		set_param("MPC_JERK_MAX", 8.f);
		tav_test::publish_record(ORB_ID(vehicle_attitude), attitude(0.f, 0.f));
	}

	// Angles in radians with roll fixed at zero; yaw 0 faces north and pi/2 faces east.
	static vehicle_attitude_s attitude(float yaw, float pitch)
	{
		vehicle_attitude_s a{};
		matrix::Quatf(matrix::Eulerf(0.f, pitch, yaw)).copyTo(a.q);
		return a;
	}

	// A body-frame message of 10-degree bins: `fill` everywhere (cm), the
	// given bins overridden.
	static obstacle_distance_s message(uint16_t fill, const std::map<int, uint16_t> &bins, hrt_abstime t)
	{
		obstacle_distance_s m{};
		m.timestamp = t;
		m.frame = obstacle_distance_s::MAV_FRAME_BODY_FRD;
		m.increment = 10.f;
		m.min_distance = 20;
		// In centimetres. A fill of 2001 is one above this range and so means that nothing was
		// seen up to 20 m, unlike NO_DATA, which means that nothing is known.
		m.max_distance = 2000;

		// The array has 72 entries, but 36 bins of 10 degrees already close the circle. Without
		// this loop the rest would hold 0, a distance, instead of NO_DATA.
		for (uint16_t &d : m.distances) {
			d = NO_DATA;
		}

		for (int i = 0; i < 36; i++) {
			m.distances[i] = fill;
		}

		// Runs after the fill so that the given bins win. Keys are not checked and must be valid
		// indices of the distances array.
		for (const auto &b : bins) {
			m.distances[b.first] = b.second;
		}

		return m;
	}

	// Distances are in metres here, while the map holds centimetres: a reading of 3 is expected as
	// 300. The field of view is in radians and passed on unchecked, so that NAN and INFINITY reach
	// the class.
	static distance_sensor_s sensor(uint8_t orientation, float h_fov, float distance, hrt_abstime t)
	{
		distance_sensor_s s{};
		s.timestamp = t;
		s.min_distance = 0.2f;
		s.max_distance = 10.f;
		s.current_distance = distance;
		s.h_fov = h_fov;
		s.orientation = orientation;
		return s;
	}
};

// The jerk-limited stopping speed over stop_m metres (MPC_ACC_HOR 3, MPC_JERK_MAX 8).
double stop_speed(double stop_m)
{
	// Solves v * v / (2 * 3) + v * 2 * 3 / 8 = stop_m for v, with a0 = 4.5 as the linear
	// coefficient.
	const double a0 = 4.0 * 9.0 / 8.0;
	// The lower of two bounds, the first being the position gain of 0.95 times the distance. Over
	// 2 m the jerk bound decides, 1.8807 against 1.9; over 1.6 m the gain does, 1.52 against
	// 1.5792.
	return std::min(stop_m * 0.95, (std::sqrt(a0 * a0 + 8.0 * 3.0 * stop_m) - a0) / 2.0);
}

TEST_F(CollisionPreventionTest, ActiveOnlyWithAPositiveDistance)
{
	const float dists[] = {-1.f, 0.f, 0.5f};

	for (float d : dists) {
		set_param("CP_DIST", d);
		TestCollisionPrevention cp;
		EXPECT_EQ(cp.is_active(), d > 0.f) << d;
	}
}

TEST_F(CollisionPreventionTest, SetpointLimitedByTheObstacleMap)
{
	const double forward_limit = stop_speed(2.0);  // 3 m ahead, 1 m kept: (sqrt(68.25) - 4.5) / 2
	// Pins the helper to a number worked out by hand, since the expectations in the table are
	// built from it.
	EXPECT_NEAR(forward_limit, 1.8807, 1e-4);

	struct Case {
		const char *name;
		uint16_t fill;                       // every bin (cm); 2001 = free to the range
		std::map<int, uint16_t> bins;
		Vector2f setpoint;
		Vector2f velocity;
		float guide_deg, delay;
		bool go_no_data;
		Vector2f expected;
	};
	const Vector2f ahead(5.f, 0.f);
	// In the closing case 3 m less 1 m for CP_DIST and 1 m/s * 0.4 s for the delay leaves 1.6 m.
	// In the guided case only the share of the speed towards the obstacle is limited, so the speed
	// along the new direction may be 1.8807 / cos(20 degrees), about 2.0014 m/s.
	const Case cases[] = {
		{"obstacle 3 m ahead", 2001, {{0, 300}}, ahead, Vector2f(), 0.f, 0.4f, false,
		 Vector2f(forward_limit, 0.f)},
		{"only the obstacle bin has data", NO_DATA, {{0, 300}}, ahead, Vector2f(), 0.f, 0.4f, false,
		 Vector2f(forward_limit, 0.f)},
		{"perpendicular to the obstacle: not reduced", 2001, {{0, 300}}, Vector2f(0.f, 5.f), Vector2f(), 0.f, 0.4f,
		 false, Vector2f(0.f, 5.f)},
		{"backward, away from it", 2001, {{0, 300}}, Vector2f(-5.f, 0.f), Vector2f(), 0.f, 0.4f, false,
		 Vector2f(-5.f, 0.f)},
		{"closing at 1 m/s: the delay shortens the stop", 2001, {{0, 300}}, ahead, Vector2f(1.f, 0.f), 0.f, 0.4f,
		 false, Vector2f(stop_speed(1.6), 0.f)},
		{"nearer than CP_DIST", 2001, {{0, 80}}, ahead, Vector2f(), 0.f, 0.4f, false, Vector2f()},
		{"a slow setpoint below the limit stays", 2001, {{0, 300}}, Vector2f(1.f, 0.f), Vector2f(), 0.f, 0.4f,
		 false, Vector2f(1.f, 0.f)},
		{"no data where it points: stop", NO_DATA, {{0, 300}}, Vector2f(0.f, 5.f), Vector2f(), 0.f, 0.4f, false,
		 Vector2f()},
		{"no data, but allowed outside the sensors' view", NO_DATA, {{0, 300}}, Vector2f(0.f, 5.f), Vector2f(), 0.f,
		 0.4f, true, Vector2f(0.f, 5.f)},
		{"guided 20 degrees left to the freer side", 2001, {{0, 300}}, ahead, Vector2f(), 30.f, 0.4f, false,
		 Vector2f(std::cos(-20.0 * DEG), std::sin(-20.0 * DEG)) * (forward_limit / std::cos(20.0 * DEG))},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		set_param("CP_GUIDE_ANG", c.guide_deg);
		set_param("CP_DELAY", c.delay);
		set_param("CP_GO_NO_DATA", int32_t{c.go_no_data});
		// 10 s is far beyond the 500 ms stream timeout, so the map message of the previous case is
		// stale for this one.
		g_epoch += 10000000;
		TestCollisionPrevention cp;
		tav_test::publish_record(ORB_ID(obstacle_distance), message(c.fill, c.bins, cp.now));
		ASSERT_TRUE(cp.is_active());
		Vector2f sp = c.setpoint;
		cp.modifySetpoint(sp, 5.f, Vector2f(), c.velocity);
		EXPECT_NEAR(sp(0), c.expected(0), 1e-4f);
		EXPECT_NEAR(sp(1), c.expected(1), 1e-4f);
		// A change from 5 to 1.8807 m/s counts as interference, an untouched setpoint does not;
		// the flag has to agree in both directions.
		EXPECT_EQ(cp.isInterfering(), (sp - c.setpoint).norm() > 0.25f);
	}
}

TEST_F(CollisionPreventionTest, PublishesTheGivenAndTheAdaptedSetpoint)
{
	TestCollisionPrevention cp;
	// Created before modifySetpoint, so that the record published by that call is the one counted
	// below.
	tav_test::TopicReader<collision_constraints_s> constraints(ORB_ID(collision_constraints));
	tav_test::publish_record(ORB_ID(obstacle_distance), message(2001, {{0, 300}}, cp.now));
	Vector2f sp(5.f, 0.f);
	cp.modifySetpoint(sp, 5.f, Vector2f(), Vector2f());
	const auto records = constraints.records();
	ASSERT_EQ(records.size(), 1u);
	EXPECT_EQ(records[0].timestamp, cp.now);
	EXPECT_EQ(records[0].original_setpoint[0], 5.f);
	EXPECT_FLOAT_EQ(records[0].adapted_setpoint[0], sp(0));
}

TEST_F(CollisionPreventionTest, StaleBinsAndAStaleMapStop)
{
	TestCollisionPrevention cp;
	tav_test::publish_record(ORB_ID(obstacle_distance), message(2001, {{0, 300}}, cp.now));
	Vector2f sp(0.f, 5.f);
	cp.modifySetpoint(sp, 5.f, Vector2f(), Vector2f());
	// Shows that the setpoint passes while the data is fresh, so the zero further down can only
	// come from its age.
	EXPECT_FLOAT_EQ(sp(1), 5.f);

	// 600 ms later without news: the map is stale, the setpoint is zero.
	cp.now += 600000;
	sp = Vector2f(0.f, 5.f);
	cp.modifySetpoint(sp, 5.f, Vector2f(), Vector2f());
	EXPECT_EQ(sp, Vector2f());
}

TEST_F(CollisionPreventionTest, WorldFrameMessageIsTurnedIntoTheBodyFrame)
{
	TestCollisionPrevention cp;
	tav_test::publish_record(ORB_ID(vehicle_attitude), attitude(static_cast<float>(M_PI_2), 0.f));  // facing east
	obstacle_distance_s m = message(NO_DATA, {{0, 300}}, cp.now);  // an obstacle to the north
	m.frame = obstacle_distance_s::MAV_FRAME_LOCAL_NED;
	tav_test::publish_record(ORB_ID(obstacle_distance), m);
	Vector2f sp(1.f, 0.f);
	cp.modifySetpoint(sp, 5.f, Vector2f(), Vector2f());

	for (int i = 0; i < 36; i++) {
		// North is bearing 0 in the world. Seen from a vehicle heading 90 degrees it lies at -90,
		// that is 270 degrees, which is bin 27.
		EXPECT_EQ(cp.getObstacleMap().distances[i], i == 27 ? 300 : NO_DATA) << i;  // on the left
	}
}

TEST_F(CollisionPreventionTest, DistanceSensorFillsTheBinsOfItsFieldOfView)
{
	struct Case {
		const char *name;
		uint8_t orientation;
		float h_fov;
		float pitch;
		// Expected map bins, with two special values: an empty list stands for all 36 bins, and a
		// first element of -1 for none.
		std::vector<int> bins;
		uint16_t cm;
	};
	// 30 degrees ahead reach from -15 to 15 and wrap round to bin 35; 10 degrees behind reach from
	// 175 to 185 and touch bins 17 and 18. With 10 degrees of pitch, 300 cm shrink to 295.44,
	// stored as 295.
	const Case cases[] = {
		{"forward, 30 degrees", distance_sensor_s::ROTATION_FORWARD_FACING, 30.f * DEG, 0.f, {35, 0, 1}, 300},
		{"backward, 10 degrees", distance_sensor_s::ROTATION_BACKWARD_FACING, 10.f * DEG, 0.f, {17, 18}, 300},
		{"pitched vehicle: the horizontal share", distance_sensor_s::ROTATION_FORWARD_FACING, 30.f * DEG, 10.f * DEG,
		 {35, 0, 1}, static_cast<uint16_t>(300.0 * std::cos(10.0 * DEG) + 0.5)},
		{"all round: each bin once", distance_sensor_s::ROTATION_FORWARD_FACING, 2.f * M_PI, 0.f, {}, 300},
		{"upward facing: ignored", distance_sensor_s::ROTATION_UPWARD_FACING, 30.f * DEG, 0.f, {-1}, 0},
		{"field of view not a number", distance_sensor_s::ROTATION_FORWARD_FACING, NAN, 0.f, {-1}, 0},
		{"field of view infinite", distance_sensor_s::ROTATION_FORWARD_FACING, INFINITY, 0.f, {-1}, 0},
		{"field of view above 2 pi", distance_sensor_s::ROTATION_FORWARD_FACING, 7.f, 0.f, {-1}, 0},
		{"negative field of view", distance_sensor_s::ROTATION_FORWARD_FACING, -1.f, 0.f, {-1}, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		g_epoch += 10000000;
		TestCollisionPrevention cp;
		tav_test::publish_record(ORB_ID(vehicle_attitude), attitude(0.f, c.pitch));
		tav_test::publish_record(ORB_ID(distance_sensor), sensor(c.orientation, c.h_fov, 3.f, cp.now));
		Vector2f sp(0.f, 0.f);
		cp.modifySetpoint(sp, 5.f, Vector2f(), Vector2f());
		const bool all = c.bins.empty();
		const bool none = !all && c.bins[0] < 0;

		// Covers all 72 entries, because those from 36 on are not part of the fused map and have
		// to stay untouched.
		for (int i = 0; i < 72; i++) {
			const bool filled = (i < 36) && (all || std::find(c.bins.begin(), c.bins.end(), i) != c.bins.end());
			const bool expect = filled && !none;
			EXPECT_EQ(cp.getObstacleMap().distances[i], expect ? c.cm : NO_DATA) << i;
			EXPECT_EQ(cp.inFov(i), expect) << i;
		}
	}

	tav_test::publish_record(ORB_ID(vehicle_attitude), attitude(0.f, 0.f));
}

TEST_F(CollisionPreventionTest, BadObstacleMessagesEnterNothing)
{
	struct Case {
		const char *name;
		uint8_t frame;
		float increment, offset;
	};
	const Case cases[] = {
		{"increment not a number", obstacle_distance_s::MAV_FRAME_BODY_FRD, NAN, 0.f},
		{"increment infinite", obstacle_distance_s::MAV_FRAME_BODY_FRD, INFINITY, 0.f},
		{"increment zero", obstacle_distance_s::MAV_FRAME_BODY_FRD, 0.f, 0.f},
		{"increment negative", obstacle_distance_s::MAV_FRAME_BODY_FRD, -10.f, 0.f},
		{"increment too fine for the circle", obstacle_distance_s::MAV_FRAME_BODY_FRD, 2.f, 0.f},
		{"offset not a number", obstacle_distance_s::MAV_FRAME_BODY_FRD, 10.f, NAN},
		{"offset infinite", obstacle_distance_s::MAV_FRAME_BODY_FRD, 10.f, -INFINITY},
		{"unsupported frame", 8, 10.f, 0.f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		g_epoch += 10000000;
		TestCollisionPrevention cp;
		obstacle_distance_s m = message(500, {}, cp.now);

		// Fills the upper 36 entries too, which message() leaves at NO_DATA, so that a read of any
		// entry would show up as 500 in the map.
		for (uint16_t &d : m.distances) {
			d = 500;
		}

		m.frame = c.frame;
		m.increment = c.increment;
		m.angle_offset = c.offset;
		// Discards earlier log lines, so that a warning found below belongs to this case.
		tav_test::ModuleBoard::take_log();
		tav_test::publish_record(ORB_ID(obstacle_distance), m);
		Vector2f sp(5.f, 0.f);
		cp.modifySetpoint(sp, 5.f, Vector2f(), Vector2f());
		EXPECT_EQ(sp, Vector2f());  // no usable data: stopped

		for (int i = 0; i < 72; i++) {
			ASSERT_EQ(cp.getObstacleMap().distances[i], NO_DATA) << i;
		}

		if (c.frame == 8) {
			bool warned = false;

			for (const std::string &line : tav_test::ModuleBoard::take_log()) {
				warned |= line.find("Obstacle message received in unsupported frame 8") != std::string::npos;
			}

			EXPECT_TRUE(warned);
		}
	}
}

TEST_F(CollisionPreventionTest, IndexPastTheMessageEntriesIsNoData)
{
	// 5-degree entries shifted so that the last map bin reads entry 72.
	TestCollisionPrevention cp;
	obstacle_distance_s m = message(500, {}, cp.now);

	for (uint16_t &d : m.distances) {
		d = 500;
	}

	m.increment = 5.f;
	// The last bin, at 350 degrees, lies 356 degrees past the offset, or 71.2 entries of 5
	// degrees, which is beyond the last index, 71. Bin 34 comes to 69.2 and still finds an entry.
	m.angle_offset = -6.f;
	tav_test::publish_record(ORB_ID(obstacle_distance), m);
	Vector2f sp(0.f, 0.f);
	cp.modifySetpoint(sp, 5.f, Vector2f(), Vector2f());

	for (int i = 0; i < 35; i++) {
		EXPECT_EQ(cp.getObstacleMap().distances[i], 500) << i;
	}

	EXPECT_EQ(cp.getObstacleMap().distances[35], NO_DATA);
}

TEST_F(CollisionPreventionTest, LoiterCommandAfterFiveSecondsWithoutDataUsesTheOwnIds)
{
	// The two ids differ from each other, so that swapped system and component fields would fail
	// the checks below.
	set_param("MAV_SYS_ID", int32_t{7});
	set_param("MAV_COMP_ID", int32_t{3});
	TestCollisionPrevention cp;
	tav_test::TopicReader<vehicle_command_s> commands(ORB_ID(vehicle_command));
	ASSERT_TRUE(cp.is_active());  // activated now
	int sent = 0;
	hrt_abstime first = 0;

	for (int step = 0; step < 100; step++) {  // 10 s in 100 ms steps
		Vector2f sp(2.f, 0.f);
		cp.modifySetpoint(sp, 5.f, Vector2f(), Vector2f());
		EXPECT_EQ(sp, Vector2f());

		// Adds up over all steps, so the bounds on sent rely on records() handing over each
		// command once.
		for (const vehicle_command_s &cmd : commands.records()) {
			sent++;

			// Zero can mark "none yet" because the substituted clock starts far above it.
			if (first == 0) {
				first = cmd.timestamp;
			}

			EXPECT_EQ(cmd.command, vehicle_command_s::VEHICLE_CMD_DO_SET_MODE);
			EXPECT_EQ(cmd.param1, 1.f);
			EXPECT_EQ(cmd.param2, 4.f);
			EXPECT_EQ(cmd.param3, 3.f);
			EXPECT_EQ(cmd.target_system, 7);
			EXPECT_EQ(cmd.target_component, 3);
			EXPECT_EQ(cmd.source_system, 7);
			EXPECT_EQ(cmd.source_component, 3);
			EXPECT_FALSE(cmd.from_external);
		}

		cp.now += 100000;
	}

	EXPECT_GT(first, g_epoch + 5000000);  // not before 5 s
	// The last step runs at 9.9 s. Commands from 5.1 s on, one second apart, fit five times: 5.1,
	// 6.1, 7.1, 8.1 and 9.1.
	EXPECT_LE(sent, 5);                    // at most once a second
	EXPECT_GE(sent, 3);
}

} // namespace
