// Checks of the generated parameter table against the system's parameter
// vocabulary: size, types, order, volatile set and compiled defaults.

#include <parameters/param_table.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

// Reads one name per line from a file of this test folder.
std::vector<std::string> readNames(const std::string &file)
{
	// A file that cannot be opened gives an empty list instead of an error here; the comparisons
	// in the callers then fail, since the table is not empty.
	std::ifstream in(std::string(PARAMS_TEST_DIR) + "/" + file);
	std::vector<std::string> names;
	std::string line;

	while (std::getline(in, line)) {
		// Blank lines are dropped because the order test uses the position in the list as the
		// handle, and an extra entry would shift all that follow.
		if (!line.empty()) {
			names.push_back(line);
		}
	}

	return names;
}

// The enumerator's number is the handle, which is also the index into the name and type arrays.
uint16_t handle(tav::params p)
{
	return static_cast<uint16_t>(p);
}

} // namespace

TEST(ParamTable, HoldsAllParametersWithTheirTypes)
{
	// The count and the two parallel arrays must agree, since one handle indexes both. The first
	// and last enumerators, 0 and 978 = 979 - 1, tie the enum to the same range.
	EXPECT_EQ(tav::parameters_count, 979);
	EXPECT_EQ(std::size(tav::parameters), 979u);
	EXPECT_EQ(std::size(tav::parameters_type), 979u);
	EXPECT_EQ(handle(tav::params::ADSB_CALLSIGN_1), 0);
	EXPECT_EQ(handle(tav::params::WV_YRATE_MAX), 978);

	int integers = 0;
	int floats = 0;

	for (param_type_t type : tav::parameters_type) {
		// Each comparison adds 0 or 1. The expected sums, 381 + 598 = 979, leave no room for an
		// entry of another type.
		integers += type == PARAM_TYPE_INT32;
		floats += type == PARAM_TYPE_FLOAT;
	}

	EXPECT_EQ(integers, 381);
	EXPECT_EQ(floats, 598);
}

TEST(ParamTable, NamesAreShortUniqueAndInStrcmpOrder)
{
	for (size_t i = 0; i < std::size(tav::parameters); ++i) {
		const char *name = tav::parameters[i].name;
		// Stops the test on a null name, which strlen and strcmp below must not receive.
		ASSERT_NE(name, nullptr) << i;
		// The terminator is not counted: a name of 16 characters passes and takes 17 bytes as a C
		// string.
		EXPECT_LE(strlen(name), 16u) << name;

		if (i > 0) {
			// Strictly less than its neighbour means sorted and unique at once, so no separate
			// search for duplicates is needed. The order is by character code: BAT1_V_DIV comes
			// before BAT_CRIT_THR because '1' is lower than '_'.
			EXPECT_LT(strcmp(tav::parameters[i - 1].name, name), 0) << name;
		}
	}
}

// Complements the sorting test: adding or removing a name can leave the table sorted and yet shift
// the handles behind it, which only a fixed list reveals.
TEST(ParamTable, HandleOrderIsThePublishedOrder)
{
	const std::vector<std::string> expected = readNames("handle_order.txt");
	// Must stop here on a mismatch, because the loop runs over the file's names and a longer list
	// would index past the end of the table.
	ASSERT_EQ(expected.size(), std::size(tav::parameters));

	for (size_t i = 0; i < expected.size(); ++i) {
		EXPECT_EQ(expected[i], tav::parameters[i].name) << "handle " << i;
	}
}

TEST(ParamTable, VolatileParametersAreTheSystemRewrittenOnes)
{
	ASSERT_EQ(tav::parameters_volatile_count, 92);
	ASSERT_EQ(std::size(tav::parameters_volatile), 92u);

	std::set<std::string> names;

	for (size_t i = 0; i < std::size(tav::parameters_volatile); ++i) {
		const param_t h = tav::parameters_volatile[i];
		// Checked before h is used as an index into the parameter table below.
		ASSERT_LT(h, tav::parameters_count);

		if (i > 0) {
			// Strictly rising handles also rule out repeats, which the set of names would
			// otherwise hide.
			EXPECT_LT(tav::parameters_volatile[i - 1], h);
		}

		names.insert(tav::parameters[h].name);
	}

	const std::vector<std::string> expected = readNames("volatile_names.txt");
	// Compared as sets, so the order of the lines in the file does not matter.
	EXPECT_EQ(names, std::set<std::string>(expected.begin(), expected.end()));
}

// The checks run in the compiler: a wrong type breaks the build of this program, and the body has
// nothing left to do at run time.
TEST(ParamTable, TypeIsKnownAtCompileTime)
{
	static_assert(tav::param_type_of(tav::params::MC_ROLLRATE_P) == PARAM_TYPE_FLOAT, "float parameter");
	static_assert(tav::param_type_of(tav::params::SYS_AUTOSTART) == PARAM_TYPE_INT32, "integer parameter");
	static_assert(std::is_same<tav::param_value_t<tav::params::COM_CPU_MAX>, float>::value, "float value");
	static_assert(std::is_same<tav::param_value_t<tav::params::COM_HOME_EN>, int32_t>::value, "bool is int32");
	SUCCEED();
}

namespace
{

// One expected table entry. The type decides which of i and f is compared; the macros below set
// the other to zero.
struct DefaultCase {
	tav::params p;
	const char *name;
	param_type_t type;
	int32_t i;
	float f;
};

// The name is made from the enumerator's own spelling, so the two cannot differ within a case.
// INT_DEFAULT(CA_METHOD, 2) becomes {tav::params::CA_METHOD, "CA_METHOD", PARAM_TYPE_INT32, 2,
// 0.f}.
#define INT_DEFAULT(n, v) DefaultCase{tav::params::n, #n, PARAM_TYPE_INT32, v, 0.f}
#define FLOAT_DEFAULT(n, v) DefaultCase{tav::params::n, #n, PARAM_TYPE_FLOAT, 0, v}

// A sample of every owner's parameters; values as their owners define them
// (those marked "chosen" have no design value and record the chosen default).
const DefaultCase kDefaults[] = {
	INT_DEFAULT(ADSB_SQUAWK, 1200), // chosen
	FLOAT_DEFAULT(ATT_W_ACC, 0.2f),
	INT_DEFAULT(ATT_MAG_DECL_A, 1),
	FLOAT_DEFAULT(BAT1_V_CHARGED, 4.05f),
	FLOAT_DEFAULT(BAT1_CAPACITY, -1.f),
	FLOAT_DEFAULT(BAT_CRIT_THR, 0.07f),
	FLOAT_DEFAULT(BAT_AVRG_CURRENT, 15.f),
	FLOAT_DEFAULT(BAT1_V_DIV, -1.f),
	INT_DEFAULT(BAT1_I_CHANNEL, -1),
	INT_DEFAULT(CA_METHOD, 2),
	FLOAT_DEFAULT(CA_ROTOR0_CT, 6.5f),
	FLOAT_DEFAULT(CA_ROTOR11_KM, 0.05f),
	FLOAT_DEFAULT(CA_ROTOR3_AZ, -1.f),
	FLOAT_DEFAULT(CA_SV_TL2_MAXA, 90.f),
	INT_DEFAULT(CA_SV_TL1_CT, 1),
	INT_DEFAULT(CA_SP0_COUNT, 3),
	FLOAT_DEFAULT(CA_SP0_ANG2, 220.f),
	FLOAT_DEFAULT(CA_HELI_PITCH_C1, 0.0725f),
	INT_DEFAULT(CAL_ACC0_PRIO, -1),
	INT_DEFAULT(CAL_GYRO2_ROT, -1),
	FLOAT_DEFAULT(CAL_MAG3_ZSCALE, 1.f),
	INT_DEFAULT(CAL_BARO1_ID, 0),
	INT_DEFAULT(CBRK_SUPPLY_CHK, 0), // chosen
	FLOAT_DEFAULT(COM_DISARM_PRFLT, 10.f),
	INT_DEFAULT(COM_HLDL_LOSS_T, 120),
	INT_DEFAULT(COM_RC_OVERRIDE, 1),
	FLOAT_DEFAULT(COM_CPU_MAX, 95.f),
	INT_DEFAULT(COM_ARM_AUTH_ID, 10),
	FLOAT_DEFAULT(COM_ARM_IMU_GYR, 0.25f),
	INT_DEFAULT(COM_FLTMODE4, -1),
	INT_DEFAULT(COM_RC_IN_MODE, 3),
	FLOAT_DEFAULT(CP_DELAY, 0.4f),
	FLOAT_DEFAULT(DSHOT_MIN, 0.055f),
	INT_DEFAULT(MOT_POLE_COUNT, 14),
	INT_DEFAULT(FD_FAIL_R, 60), // chosen
	INT_DEFAULT(GF_ACTION, 2),
	INT_DEFAULT(GPS_1_CONFIG, 201),
	INT_DEFAULT(GPS_UBX_BAUD2, 230400),
	INT_DEFAULT(GPS_UBX_DYNMODEL, 7),
	FLOAT_DEFAULT(IMU_GYRO_CUTOFF, 40.f),
	INT_DEFAULT(IMU_GYRO_RATEMAX, 400),
	FLOAT_DEFAULT(LNDMC_Z_VEL_MAX, 0.25f),
	INT_DEFAULT(LND_FLIGHT_T_LO, 0),
	INT_DEFAULT(MAN_ARM_GESTURE, 1),
	INT_DEFAULT(MAV_0_CONFIG, 101),
	INT_DEFAULT(MAV_1_MODE, 2),
	INT_DEFAULT(MAV_0_RATE, 1200),
	INT_DEFAULT(MAV_2_FLOW_CTRL, 2),
	FLOAT_DEFAULT(MC_PITCHRATE_D, 0.003f),
	FLOAT_DEFAULT(MC_YAWRATE_P, 0.2f),
	FLOAT_DEFAULT(MC_ACRO_Y_MAX, 540.f),
	FLOAT_DEFAULT(TRIM_PITCH, 0.f), // chosen
	FLOAT_DEFAULT(MC_YAW_P, 2.8f),
	FLOAT_DEFAULT(MC_YAWRATE_MAX, 200.f),
	FLOAT_DEFAULT(MPC_XY_P, 0.95f),
	FLOAT_DEFAULT(MPC_THR_MIN, 0.12f),
	FLOAT_DEFAULT(MPC_MANTHR_MIN, 0.08f),
	INT_DEFAULT(MPC_POS_MODE, 4),
	FLOAT_DEFAULT(MPC_VELD_LP, 5.f),
	FLOAT_DEFAULT(MPC_HOLD_DZ, 0.1f),
	FLOAT_DEFAULT(MPC_LAND_RADIUS, 1000.f),
	FLOAT_DEFAULT(MIS_TAKEOFF_ALT, 2.5f),
	FLOAT_DEFAULT(NAV_ACC_RAD, 10.f),
	INT_DEFAULT(NAV_TRAFF_COLL_T, 60),
	FLOAT_DEFAULT(RTL_RETURN_ALT, 60.f),
	INT_DEFAULT(RTL_TIME_MARGIN, 100),
	INT_DEFAULT(PLD_MAX_SRCH, 3),
	FLOAT_DEFAULT(VTO_LOITER_ALT, 80.f),
	INT_DEFAULT(PWM_MAIN_TIM1, 400),
	INT_DEFAULT(PWM_MAIN_FAIL3, -1),
	INT_DEFAULT(PWM_MAIN_MAX8, 2000),
	INT_DEFAULT(PWM_MAIN_DIS2, 1000),
	FLOAT_DEFAULT(THR_MDL_FAC, 0.f),
	FLOAT_DEFAULT(RC3_TRIM, 1500.f),
	FLOAT_DEFAULT(RC8_DZ, 10.f),
	FLOAT_DEFAULT(RC9_DZ, 0.f),
	FLOAT_DEFAULT(RC18_REV, 1.f),
	FLOAT_DEFAULT(RC_RETURN_TH, 0.75f),
	INT_DEFAULT(RC_MAP_THROTTLE, 0),
	INT_DEFAULT(RC_INPUT_PROTO, -1),
	INT_DEFAULT(RC_RSSI_PWM_MAX, 2000),
	INT_DEFAULT(SDLOG_MODE, 0),
	FLOAT_DEFAULT(SENS_BARO_QNH, 1013.25f),
	INT_DEFAULT(SENS_MAG_SIDES, 63),
	INT_DEFAULT(SENS_GPS_MASK, 7),
	FLOAT_DEFAULT(SENS_FLOW_MINHGT, 0.08f),
	FLOAT_DEFAULT(SENS_BOARD_Y_OFF, 0.f),
	INT_DEFAULT(SER_TEL1_BAUD, 57600),
	INT_DEFAULT(SER_TEL2_BAUD, 921600),
	FLOAT_DEFAULT(SYS_VEHICLE_RESP, -0.4f),
	INT_DEFAULT(SYS_HAS_MAG, 1),
	INT_DEFAULT(TEL_FRSKY_CONFIG, 0), // chosen
	INT_DEFAULT(UXRCE_DDS_KEY, 1), // chosen
	FLOAT_DEFAULT(WV_YRATE_MAX, 90.f),
};

} // namespace

// Looks each sample up by its enumerator and then compares the name, so an enum out of step with
// the table shows as a wrong name and not just as an odd value.
TEST(ParamTable, CompiledDefaults)
{
	for (const DefaultCase &c : kDefaults) {
		const param_t h = handle(c.p);
		ASSERT_LT(h, tav::parameters_count) << c.name;
		EXPECT_STREQ(tav::parameters[h].name, c.name);
		// Ends the test on a wrong type, since the branch below would then read the member of val
		// that the entry does not use.
		ASSERT_EQ(tav::parameters_type[h], c.type) << c.name;

		if (c.type == PARAM_TYPE_INT32) {
			EXPECT_EQ(tav::parameters[h].val.i, c.i) << c.name;

		} else {
			// Exact comparison is intended: no arithmetic is involved, so the table must hold the
			// very float that the literal, such as 0.07f, gives.
			EXPECT_EQ(tav::parameters[h].val.f, c.f) << c.name;
		}
	}
}
