// The calibration sets on a board in the test process: slot ownership by
// device id, defaults, priorities and rotations, saving into slots and
// finding them again after the parameters went through flash, and the
// corrections applied to measurements.

#include "../../parameters/test/param_board.h"

#include <lib/sensor_calibration/Accelerometer.hpp>
#include <lib/sensor_calibration/Barometer.hpp>
#include <lib/sensor_calibration/Gyroscope.hpp>
#include <lib/sensor_calibration/Magnetometer.hpp>
#include <lib/sensor_calibration/Utilities.hpp>

#include <uORB/Publication.hpp>
#include <uORB/topics/sensor_correction.h>

#include <tav_test/stdout_capture.h>

#include <cmath>
#include <string>

namespace
{

::testing::Environment *const g_board = ::testing::AddGlobalTestEnvironment(new param_board::Environment());

using matrix::Vector3f;

// Device ids by where the board puts their bus.
constexpr uint32_t INTERNAL_SPI = 0x00260012;       // SPI bus 2
// The low byte holds the bus type in its lower three bits and the bus number in the upper five:
// 0x09 is type 1 on bus 1, 0x11 type 1 on bus 2, and 0x2A below type 2 on bus 5.
constexpr uint32_t INTERNAL_I2C = 0x00441E09;       // I2C bus 1 (internal)
constexpr uint32_t EXTERNAL_I2C = 0x00441E11;       // I2C bus 2 (external)
constexpr uint32_t UNKNOWN_SPI = 0x0026002A;        // SPI bus 5: not on the board
constexpr uint32_t SIMULATED = 0x00AA0004;
constexpr uint32_t UAVCAN = 0x00AA7B03;

// Owners for slots that have to be taken. They are distinct, non-zero and different from the ids
// under test, so a lookup can't mix them up.
constexpr uint32_t OTHER_IDS[4] = {0x00110012, 0x00220012, 0x00330012, 0x00440012};

// A tolerance of 0 asks for equal values, as some callers do for offsets that are only copied. NaN
// on either side fails.
void expect_near(const Vector3f &a, const Vector3f &b, float tolerance = 1e-5f)
{
	for (int i = 0; i < 3; i++) {
		EXPECT_NEAR(a(i), b(i), tolerance) << "axis " << i;
	}
}

// Slots are prepared and inspected through the same functions that the calibration sets use, so
// both sides agree on parameter names.
class CalibrationTest : public param_board::Test
{
protected:
	// Power off and on: RAM values are lost, the sector is read again from
	// the instance's flash image and loaded.
	static void reboot()
	{
		// Has to come first: after the next steps only what reached flash can be loaded again.
		ASSERT_EQ(param_save_default(), 0);
		clean_store();
		emu::flash_close();
		ASSERT_EQ(emu::flash_open(param_board::instance_dir().c_str()), 0);
		// The flash layer is set up on the reopened image before param_load_default reads through
		// it.
		ASSERT_EQ(parameter_flashfs_init(board_flash_sector_map, nullptr, 0), 0);
		ASSERT_EQ(param_load_default(), 0);
	}

	// Writes only the ID; the other fields of the slot stay as they are. A failed ASSERT here
	// leaves this helper, not the calling test.
	static void set_slot_id(const char *kind, int slot, uint32_t id)
	{
		ASSERT_TRUE(calibration::SetCalibrationParam(kind, "ID", static_cast<uint8_t>(slot), static_cast<int32_t>(id)));
	}

	// 0 means that the slot is free.
	static uint32_t slot_id(const char *kind, int slot)
	{
		return static_cast<uint32_t>(calibration::GetCalibrationParamInt32(kind, "ID", static_cast<uint8_t>(slot)));
	}
};

// What the slot tests need to know of each kind: how to give a set a
// calibration of its own and how to recognise it.
struct Accel {
	using Set = calibration::Accelerometer;
	// The three axes get different values, so that swapped axes or names show up in
	// expect_calibrated.
	static void calibrate(Set &s)
	{
		ASSERT_TRUE(s.set_offset(Vector3f(0.5f, -0.25f, 0.125f)));
		ASSERT_TRUE(s.set_scale(Vector3f(1.01f, 0.98f, 1.05f)));
	}
	static void expect_calibrated(const Set &s)
	{
		expect_near(s.offset(), Vector3f(0.5f, -0.25f, 0.125f));
		expect_near(s.scale(), Vector3f(1.01f, 0.98f, 1.05f));
	}
	// Zero offset and unit scale, which leave a measurement unchanged.
	static bool defaults(const Set &s) { return s.offset() == Vector3f() && s.scale() == Vector3f(1.f, 1.f, 1.f); }
};

struct Gyro {
	using Set = calibration::Gyroscope;
	static void calibrate(Set &s) { ASSERT_TRUE(s.set_offset(Vector3f(0.02f, -0.03f, 0.04f))); }
	static void expect_calibrated(const Set &s) { expect_near(s.offset(), Vector3f(0.02f, -0.03f, 0.04f)); }
	static bool defaults(const Set &s) { return s.offset() == Vector3f(); }
};

struct Mag {
	using Set = calibration::Magnetometer;
	static void calibrate(Set &s)
	{
		ASSERT_TRUE(s.set_offset(Vector3f(0.1f, 0.2f, -0.3f)));
		ASSERT_TRUE(s.set_scale(Vector3f(1.1f, 0.9f, 1.2f)));
		ASSERT_TRUE(s.set_offdiagonal(Vector3f(0.05f, -0.04f, 0.03f)));
		s.set_power_compensation(Vector3f(0.01f, 0.02f, 0.03f));
	}
	static void expect_calibrated(const Set &s)
	{
		expect_near(s.offset(), Vector3f(0.1f, 0.2f, -0.3f));
		expect_near(s.scale().diag(), Vector3f(1.1f, 0.9f, 1.2f));
		// The three off-diagonal values land at (1,0), (2,0) and (2,1) in that order, where the
		// check of diag() above can't see them.
		EXPECT_NEAR(s.scale()(1, 0), 0.05f, 1e-6f);
		EXPECT_NEAR(s.scale()(2, 0), -0.04f, 1e-6f);
		EXPECT_NEAR(s.scale()(2, 1), 0.03f, 1e-6f);
		expect_near(s.power_compensation(), Vector3f(0.01f, 0.02f, 0.03f));
	}
	// The scale is a full matrix for this kind, so the neutral value is the identity and not a
	// vector of ones.
	static bool defaults(const Set &s)
	{
		return s.offset() == Vector3f() && s.scale() == matrix::Matrix3f(matrix::eye<float, 3>())
		       && s.power_compensation() == Vector3f();
	}
};

// The offset is a single float here, which is why the shared tests leave setting and comparing
// values to these structs.
struct Baro {
	using Set = calibration::Barometer;
	static void calibrate(Set &s) { ASSERT_TRUE(s.set_offset(12.5f)); }
	static void expect_calibrated(const Set &s) { EXPECT_FLOAT_EQ(s.offset(), 12.5f); }
	static bool defaults(const Set &s) { return s.offset() == 0.f; }
};

// Kind supplies the values, Set is the class under test. The base class depends on Kind, so the
// tests have to reach its members through TestFixture.
template<typename Kind>
class SlotTest : public CalibrationTest
{
protected:
	using Set = typename Kind::Set;
	// The string from the set is also the parameter prefix, so the tests address the same slots as
	// the class.
	static const char *kind() { return Set::SensorString(); }
};

using Kinds = ::testing::Types<Accel, Gyro, Mag, Baro>;
// Each TYPED_TEST below runs once for each of the four kinds, with TypeParam as the struct.
TYPED_TEST_SUITE(SlotTest, Kinds);

TYPED_TEST(SlotTest, ADeviceWithoutSlotGetsDefaults)
{
	// The ids reach each outcome of DeviceExternal: buses that the board lists as internal or
	// external, an SPI bus it doesn't have, simulation, and a bus type that falls to the default
	// case.
	const struct {
		uint32_t id;
		bool external;
	} cases[] = {
		{INTERNAL_SPI, false}, {INTERNAL_I2C, false}, {SIMULATED, false},
		{EXTERNAL_I2C, true}, {UNKNOWN_SPI, true}, {UAVCAN, true},
	};

	// Gives the lookup a foreign ID that it must not match.
	TestFixture::set_slot_id(TestFixture::kind(), 0, OTHER_IDS[0]);

	for (const auto &c : cases) {
		SCOPED_TRACE(c.id);
		typename TestFixture::Set set(c.id);
		EXPECT_EQ(set.device_id(), c.id);
		EXPECT_EQ(set.external(), c.external);
		// With no slot to read, the priority comes from DefaultPriority.
		EXPECT_EQ(set.priority(), c.external ? 75 : 50);
		EXPECT_TRUE(set.enabled());
		EXPECT_EQ(set.calibration_index(), -1);
		EXPECT_FALSE(set.calibrated());
		EXPECT_EQ(set.calibration_count(), 0);
		EXPECT_TRUE(TypeParam::defaults(set));
	}
}

TYPED_TEST(SlotTest, ANewDeviceTakesThePreferredFreeSlotElseTheFirstFree)
{
	const char *kind = TestFixture::kind();
	// Slot 0 is taken in each case. So -1 (no wish), 0 (taken) and 7 (out of range) all end in
	// slot 1, while the free slots 2 and 3 are used as asked.
	const struct {
		int preferred;
		int expected;
	} cases[] = {{-1, 1}, {2, 2}, {0, 1}, {3, 3}, {7, 1}};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.preferred);
		// Without this, the slot saved in the previous case would be found as the device's own and
		// the preference would not count.
		TestFixture::clean_store();
		TestFixture::set_slot_id(kind, 0, OTHER_IDS[0]);
		typename TestFixture::Set set(INTERNAL_SPI);
		TypeParam::calibrate(set);
		ASSERT_TRUE(set.ParametersSave(c.preferred));
		EXPECT_EQ(set.calibration_index(), c.expected);
		EXPECT_TRUE(set.calibrated());
		EXPECT_EQ(TestFixture::slot_id(kind, 0), OTHER_IDS[0]);
		EXPECT_EQ(TestFixture::slot_id(kind, c.expected), INTERNAL_SPI);
		EXPECT_EQ(calibration::FindCurrentCalibrationIndex(kind, INTERNAL_SPI), c.expected);
		// Saving again keeps the slot the device already has.
		EXPECT_TRUE(set.ParametersSave(c.expected == 3 ? 2 : 3));
		// The second save asked for another slot, 3 or 2, without force, so ownership has to win.
		EXPECT_EQ(set.calibration_index(), c.expected);
	}
}

TYPED_TEST(SlotTest, WithEverySlotTakenNothingIsSaved)
{
	const char *kind = TestFixture::kind();

	for (int slot = 0; slot < 4; slot++) {
		TestFixture::set_slot_id(kind, slot, OTHER_IDS[slot]);
	}

	typename TestFixture::Set set(INTERNAL_SPI);
	TypeParam::calibrate(set);
	// Taken right before the save, so that a single parameter written by the failing save would
	// show.
	const std::vector<int32_t> before = TestFixture::all_values();
	EXPECT_FALSE(set.ParametersSave());
	EXPECT_EQ(TestFixture::all_values(), before);
	EXPECT_EQ(set.calibration_index(), -1);
	EXPECT_TRUE(TestFixture::logged(std::string("[sensor_calibration] no ") + kind + " calibration slots available"));
	// A full table is no obstacle for a device that already has a slot: it gets its own slot 2,
	// not the preferred 0.
	EXPECT_EQ(calibration::FindAvailableCalibrationIndex(kind, OTHER_IDS[2], 0), 2);
}

TYPED_TEST(SlotTest, ASavedSlotIsFoundAgainAfterReboot)
{
	const char *kind = TestFixture::kind();
	TestFixture::set_slot_id(kind, 0, OTHER_IDS[0]);
	{
		// The set lives only in this block, so after the reboot the values can come from nowhere
		// but the parameters.
		typename TestFixture::Set set(EXTERNAL_I2C);
		TypeParam::calibrate(set);
		ASSERT_TRUE(set.ParametersSave(2));
	}

	TestFixture::reboot();

	EXPECT_EQ(TestFixture::slot_id(kind, 0), OTHER_IDS[0]);
	// A new set looks its slot up and loads it while being constructed.
	typename TestFixture::Set set(EXTERNAL_I2C);
	EXPECT_EQ(set.calibration_index(), 2);
	EXPECT_TRUE(set.calibrated());
	EXPECT_EQ(set.priority(), 75);
	EXPECT_GT(set.calibration_count(), 0);
	TypeParam::expect_calibrated(set);

	// Another device on the same board still has no slot.
	typename TestFixture::Set other(INTERNAL_SPI);
	EXPECT_FALSE(other.calibrated());
	EXPECT_TRUE(TypeParam::defaults(other));
}

TYPED_TEST(SlotTest, AnInvalidPriorityIsResetInTheSlot)
{
	const char *kind = TestFixture::kind();
	// Columns: stored PRIO, device, priority the set uses, PRIO left in the slot. 200 and -5 are
	// out of range and become -1; -1 stays and means the default; 0 and 100 are the valid limits
	// and stay.
	const struct {
		int32_t stored;
		uint32_t id;
		int32_t in_use;
		int32_t after;
	} cases[] = {
		{200, INTERNAL_SPI, 50, -1}, {200, EXTERNAL_I2C, 75, -1}, {-5, INTERNAL_SPI, 50, -1},
		{-1, EXTERNAL_I2C, 75, -1}, {0, INTERNAL_SPI, 0, 0}, {100, INTERNAL_SPI, 100, 100},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.stored);
		TestFixture::clean_store();
		TestFixture::set_slot_id(kind, 1, c.id);
		ASSERT_TRUE(calibration::SetCalibrationParam(kind, "PRIO", 1, c.stored));
		// Constructing the set is what loads the priority and resets a bad one; nothing is saved
		// here.
		typename TestFixture::Set set(c.id);
		EXPECT_EQ(set.calibration_index(), 1);
		EXPECT_EQ(set.priority(), c.in_use);
		// Priority 0 is valid and switches the sensor off.
		EXPECT_EQ(set.enabled(), c.in_use > 0);
		EXPECT_EQ(calibration::GetCalibrationParamInt32(kind, "PRIO", 1), c.after);
	}
}

TYPED_TEST(SlotTest, AForcedSaveIntoAnotherSlotLeavesOnlyThatSlotNamingTheDevice)
{
	const char *kind = TestFixture::kind();
	TestFixture::set_slot_id(kind, 0, INTERNAL_SPI);
	// The target belongs to another device, so only a forced save can move there.
	TestFixture::set_slot_id(kind, 2, OTHER_IDS[2]);
	{
		typename TestFixture::Set set(INTERNAL_SPI);
		ASSERT_EQ(set.calibration_index(), 0);
		TypeParam::calibrate(set);
		ASSERT_TRUE(set.ParametersSave(2, true));
		EXPECT_EQ(set.calibration_index(), 2);
	}

	// The old slot must be freed, or the set built below would find slot 0 before slot 2.
	EXPECT_EQ(TestFixture::slot_id(kind, 0), 0u);
	EXPECT_EQ(TestFixture::slot_id(kind, 2), INTERNAL_SPI);
	typename TestFixture::Set set(INTERNAL_SPI);
	EXPECT_EQ(set.calibration_index(), 2);
	// The values have to move along with the ID.
	TypeParam::expect_calibrated(set);
}

// Covers the branches of SaveIndex through a real save. Forcing with neither a current nor a
// desired slot falls through to the normal search, which finds slot 0.
TEST_F(CalibrationTest, SlotChoiceOfASave)
{
	// current slot, desired, force -> slot written
	const struct {
		int current;
		int desired;
		bool force;
		int expected;
	} cases[] = {
		{1, 3, true, 3},   // forced: desired as it is, even if taken
		{1, -1, true, 1},  // forced: the current one
		{-1, -1, true, 0}, // no current slot: the first free one
		{1, 3, false, 1},  // not forced: the device keeps its slot
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.desired);
		clean_store();
		// Slot 3 is taken in all cases, so asking for it separates a forced save from a normal
		// one.
		set_slot_id("GYRO", 3, OTHER_IDS[3]);

		// Must happen before the set is built, because the set takes its index from the store at
		// that point.
		if (c.current >= 0) {
			set_slot_id("GYRO", c.current, INTERNAL_SPI);
		}

		calibration::Gyroscope set(INTERNAL_SPI);
		ASSERT_EQ(set.calibration_index(), c.current);
		ASSERT_TRUE(set.ParametersSave(c.desired, c.force));
		EXPECT_EQ(set.calibration_index(), c.expected);
		EXPECT_EQ(slot_id("GYRO", c.expected), INTERNAL_SPI);
	}
}

TEST_F(CalibrationTest, RotationFollowsTheBoardForInternalSensorsAndROTForExternalOnes)
{
	ASSERT_EQ(set_int("SENS_BOARD_ROT", ROTATION_YAW_90), 0);
	// Columns: device, stored ROT, rotation in use, ROT after a save. Internal sensors ignore ROT
	// and save -1. For external ones, 50 and -1 name no rotation, so ROTATION_NONE is used and
	// saved.
	const struct {
		uint32_t id;
		int32_t rot;
		Rotation expected;
		int32_t saved_rot;
	} cases[] = {
		{INTERNAL_SPI, ROTATION_ROLL_180, ROTATION_YAW_90, -1},
		{INTERNAL_SPI, -1, ROTATION_YAW_90, -1},
		{EXTERNAL_I2C, ROTATION_ROLL_180, ROTATION_ROLL_180, ROTATION_ROLL_180},
		{EXTERNAL_I2C, 50, ROTATION_NONE, ROTATION_NONE},
		{EXTERNAL_I2C, -1, ROTATION_NONE, ROTATION_NONE},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.rot);
		// No clean store is needed between cases, since ID and ROT of slot 0 are written anew each
		// time.
		set_slot_id("GYRO", 0, c.id);
		ASSERT_TRUE(calibration::SetCalibrationParam("GYRO", "ROT", 0, c.rot));
		calibration::Gyroscope gyro(c.id);
		EXPECT_EQ(gyro.rotation_enum(), c.expected);
		ASSERT_TRUE(gyro.ParametersSave());
		EXPECT_EQ(calibration::GetCalibrationParamInt32("GYRO", "ROT", 0), c.saved_rot);
	}

	// The level adjustment turns on top of the rotation: 90 degrees of roll
	// on the board's yaw of 90 degrees.
	ASSERT_EQ(set_float("SENS_BOARD_X_OFF", 90.f), 0);
	// Built after both board parameters are set. This device has no slot, which shows that the
	// board rotation doesn't depend on one.
	calibration::Gyroscope gyro(INTERNAL_I2C);
	// Yaw takes x to y, then roll takes y to z. In the opposite order x would end up on y.
	expect_near(gyro.rotation() * Vector3f(1.f, 0.f, 0.f), Vector3f(0.f, 0.f, 1.f));
	// Yaw leaves z alone, then roll takes it to -y.
	expect_near(gyro.rotation() * Vector3f(0.f, 0.f, 1.f), Vector3f(0.f, -1.f, 0.f));

	ASSERT_EQ(set_int("SENS_BOARD_ROT", 99), 0);
	EXPECT_EQ(calibration::GetBoardRotation(), ROTATION_NONE);
	EXPECT_TRUE(logged("[sensor_calibration] invalid SENS_BOARD_ROT: 99"));
}

TEST_F(CalibrationTest, StoredOffsetsAreTakenOnlyWhenTheyDiffer)
{
	// The gyroscope takes its first offset of any size; the others only
	// offsets beyond their thresholds from the defaults.
	const struct {
		const char *kind;
		Vector3f stored;
		bool applied;
	} cases[] = {
		{"GYRO", Vector3f(0.001f, 0.f, 0.f), true},
		{"GYRO", Vector3f(0.f, 0.f, 0.f), true},
		{"ACC", Vector3f(0.005f, 0.005f, 0.f), false},
		{"ACC", Vector3f(0.02f, 0.f, 0.f), true},
		{"MAG", Vector3f(0.004f, 0.f, 0.f), false},
		{"MAG", Vector3f(0.006f, 0.f, 0.f), true},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.stored(0)));
		clean_store();
		set_slot_id(c.kind, 0, INTERNAL_SPI);
		ASSERT_TRUE(calibration::SetCalibrationParamsVector3f(c.kind, "OFF", 0, c.stored));
		Vector3f offset;
		uint8_t count = 0;

		// The kinds are separate types, so each branch builds its own set and copies out what is
		// compared below.
		if (std::string(c.kind) == "GYRO") {
			calibration::Gyroscope s(INTERNAL_SPI);
			offset = s.offset();
			count = s.calibration_count();

		} else if (std::string(c.kind) == "ACC") {
			calibration::Accelerometer s(INTERNAL_SPI);
			offset = s.offset();
			count = s.calibration_count();

		} else {
			calibration::Magnetometer s(INTERNAL_SPI);
			offset = s.offset();
			count = s.calibration_count();
		}

		// Compared without tolerance: a taken offset is the stored value itself, an ignored one
		// leaves zero.
		expect_near(offset, c.applied ? c.stored : Vector3f(), 0.f);
		EXPECT_EQ(count, c.applied ? 1 : 0);
	}

	// Values that are not finite or scales that are not positive are refused.
	calibration::Accelerometer acc(INTERNAL_SPI);
	// One bad axis is enough to refuse the whole vector.
	EXPECT_FALSE(acc.set_offset(Vector3f(NAN, 1.f, 1.f)));
	EXPECT_FALSE(acc.set_scale(Vector3f(1.5f, -1.f, 1.f)));
	EXPECT_TRUE(acc.set_scale(Vector3f(1.5f, 1.f, 1.f)));
	calibration::Barometer baro(INTERNAL_SPI);
	// Finite, but too close to the current offset of 0 to be taken; 0.02 below is far enough.
	EXPECT_FALSE(baro.set_offset(0.005f));
	EXPECT_FALSE(baro.set_offset(INFINITY));
	EXPECT_TRUE(baro.set_offset(0.02f));
	// Only the accepted offset counts, not the two refused ones.
	EXPECT_EQ(baro.calibration_count(), 1);
}

TEST_F(CalibrationTest, ThermalOffsetsComeFromTheEntryOfTheDevice)
{
	sensor_correction_s corrections{};
	// The device sits at entry 2 for gyro, 3 for accel and 1 for baro, so an index found for one
	// kind would be wrong for another.
	corrections.gyro_device_ids[2] = INTERNAL_SPI;
	corrections.gyro_offset_2[0] = 0.1f;
	corrections.gyro_offset_2[1] = 0.2f;
	corrections.gyro_offset_2[2] = 0.3f;
	// Names a second device with a zero offset, so that taking the first entry in use would give a
	// wrong result.
	corrections.gyro_device_ids[0] = EXTERNAL_I2C;
	corrections.accel_device_ids[3] = INTERNAL_SPI;
	corrections.accel_offset_3[2] = -0.5f;
	corrections.baro_device_ids[1] = INTERNAL_SPI;
	corrections.baro_offset_1 = 42.f;
	uORB::Publication<sensor_correction_s> pub{ORB_ID(sensor_correction)};
	// Published before the sets are built, since they pick up the current message without a call
	// to SensorCorrectionsUpdate.
	ASSERT_TRUE(pub.publish(corrections));

	calibration::Gyroscope gyro(INTERNAL_SPI);
	calibration::Accelerometer accel(INTERNAL_SPI);
	calibration::Barometer baro(INTERNAL_SPI);
	calibration::Gyroscope unlisted(INTERNAL_I2C);
	expect_near(gyro.thermal_offset(), Vector3f(0.1f, 0.2f, 0.3f), 0.f);
	expect_near(accel.thermal_offset(), Vector3f(0.f, 0.f, -0.5f), 0.f);
	EXPECT_EQ(baro.thermal_offset(), 42.f);
	expect_near(unlisted.thermal_offset(), Vector3f(), 0.f);
	// A raw value equal to the thermal offset is corrected to zero.
	expect_near(gyro.Correct(Vector3f(0.1f, 0.2f, 0.3f)), Vector3f(), 0.f);
	EXPECT_EQ(baro.Correct(100042.f), 100000.f);

	// A new message moves the offset; without a new one nothing changes.
	corrections.gyro_device_ids[2] = 0;
	corrections.gyro_device_ids[3] = INTERNAL_SPI;
	corrections.gyro_offset_3[0] = -1.f;
	// The entries have changed only in the local struct so far, so this call must not alter the
	// offset.
	gyro.SensorCorrectionsUpdate();
	expect_near(gyro.thermal_offset(), Vector3f(0.1f, 0.2f, 0.3f), 0.f);
	ASSERT_TRUE(pub.publish(corrections));
	gyro.SensorCorrectionsUpdate();
	// The device has moved to entry 3, and y and z are 0 there: nothing of the old entry may
	// remain.
	expect_near(gyro.thermal_offset(), Vector3f(-1.f, 0.f, 0.f), 0.f);

	// The topic keeps its last message for the whole process, so an empty one is left behind for
	// sets built in later tests.
	corrections = {};
	ASSERT_TRUE(pub.publish(corrections));
}

TEST_F(CalibrationTest, CorrectionsAndTheirInverses)
{
	// Set before the sets below are built, so that each of them carries this rotation.
	ASSERT_EQ(set_int("SENS_BOARD_ROT", ROTATION_ROLL_180_YAW_90), 0);
	const Vector3f raw(0.3f, -1.2f, 2.5f);

	calibration::Gyroscope gyro(INTERNAL_SPI);
	ASSERT_TRUE(gyro.set_offset(Vector3f(0.01f, 0.02f, -0.03f)));
	const matrix::Dcmf r = get_rot_matrix(ROTATION_ROLL_180_YAW_90);
	expect_near(gyro.Correct(raw), r * (raw - Vector3f(0.01f, 0.02f, -0.03f)));
	// Uncorrect has to undo the rotation and the offset in the reverse order of Correct.
	expect_near(gyro.Uncorrect(gyro.Correct(raw)), raw);

	calibration::Accelerometer accel(INTERNAL_SPI);
	ASSERT_TRUE(accel.set_offset(Vector3f(0.1f, 0.2f, 0.3f)));
	ASSERT_TRUE(accel.set_scale(Vector3f(2.f, 0.5f, 1.f)));
	// Offset first, then scale: raw minus offset is (0.2, -1.4, 2.2), times (2, 0.5, 1) gives
	// (0.4, -0.7, 2.2), and the rotation comes last.
	expect_near(accel.Correct(raw), r * Vector3f(0.4f, -0.7f, 2.2f));

	calibration::Magnetometer mag(INTERNAL_SPI);
	ASSERT_TRUE(mag.set_offset(Vector3f(0.1f, 0.f, 0.f)));
	ASSERT_TRUE(mag.set_offdiagonal(Vector3f(0.1f, 0.f, 0.f)));
	mag.set_power_compensation(Vector3f(0.f, 0.f, 0.5f));
	// Adds 0.2 * 0.5 = 0.1 to z, which turns 2.5 into 2.6.
	mag.UpdatePower(0.2f);
	// (raw + 0.2 * comp - offset) = (0.2, -1.2, 2.6); S = [1 .1 0; .1 1 0; 0 0 1].
	expect_near(mag.Correct(raw), r * Vector3f(0.2f - 0.12f, 0.02f - 1.2f, 2.6f));

	// A bias seen in the body frame disappears once folded into the offset.
	const Vector3f bias(0.05f, -0.02f, 0.01f);
	const Vector3f gyro_before = gyro.Correct(raw);
	// The bias is in the body frame and the offset in the sensor frame, so the bias has to be
	// turned back before it is added.
	ASSERT_TRUE(gyro.set_offset(gyro.BiasCorrectedSensorOffset(bias)));
	expect_near(gyro.Correct(raw), gyro_before - bias);

	const Vector3f accel_before = accel.Correct(raw);
	// Here the scale must be undone as well, because Correct multiplies by it after subtracting
	// the offset.
	ASSERT_TRUE(accel.set_offset(accel.BiasCorrectedSensorOffset(bias * 10.f)));
	expect_near(accel.Correct(raw), accel_before - bias * 10.f);

	// With power 0 the compensation term drops out, and the check depends only on offset, matrix
	// and rotation.
	mag.UpdatePower(0.f);
	const Vector3f mag_before = mag.Correct(raw);
	ASSERT_TRUE(mag.set_offset(mag.BiasCorrectedSensorOffset(bias)));
	expect_near(mag.Correct(raw), mag_before - bias);

	calibration::Barometer baro(INTERNAL_SPI);
	ASSERT_TRUE(baro.set_offset(25.f));
	// A round trip, so it holds whatever sign the offset has in Correct.
	EXPECT_FLOAT_EQ(baro.Uncorrect(baro.Correct(101325.f)), 101325.f);
}

TEST_F(CalibrationTest, StatusLines)
{
	calibration::Gyroscope gyro(INTERNAL_SPI);
	ASSERT_TRUE(gyro.set_offset(Vector3f(0.5f, -0.25f, 1.f)));
	// Has no slot, so its line shows default values and, being external, ends with rotation 0 in
	// place of "Internal".
	calibration::Accelerometer accel(EXTERNAL_I2C);
	calibration::Barometer baro(INTERNAL_SPI);
	// Starts after the sets are built, so that only the output of PrintStatus is compared.
	tav_test::StdoutCapture capture;
	gyro.PrintStatus();
	accel.PrintStatus();
	baro.PrintStatus();
	// Ids are printed in decimal: 2490386 is 0x00260012 and 4464145 is 0x00441E11.
	EXPECT_EQ(capture.text(),
		  "GYRO 2490386 EN: 1, offset: [0.500 -0.250 1.000], Internal\n"
		  "ACC 4464145 EN: 1, offset: [0.000 0.000 0.000], scale: [1.000 1.000 1.000], Ext ROT: 0\n"
		  "BARO 2490386 EN: 1, offset: 0.000, Internal\n");
}

} // namespace
