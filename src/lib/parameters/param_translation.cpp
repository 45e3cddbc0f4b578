// Renamed and rescaled parameters, applied to each imported element.

#include "param_translation.h"

#include "param.h"

#include <tav_platform_common/log.h>

#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace
{

// Picks the arithmetic that convert() applies before the rename. Elements that are neither double
// nor int32 keep their value in every case and are only renamed.
enum class Convert {
	None,           // the value as it is
	ToInteger,      // a double becomes an integer element, truncated toward zero
	Scale,          // the value times `factor`
	TransitionRate, // the current VT_F_TRANS_THR divided by the value
};

enum class Message {
	Copying,        // "copying %s -> %s"
	WithDouble,     // "param migrating <old> (removed) -> <new>: value=%.3f"
	WithInteger,    // "param migrating <old> (removed) -> <new>: value=%ld"
};

struct Rename {
	const char *from;
	const char *to;
	Convert convert;
	Message message;
	double factor;
	bool sets_range_control;  // value 2 also selects range aiding (EKF2_RNG_CTRL = 2)
};

// param_modify_on_import() scans this table from the top and stops at the first match. No old name
// appears twice and no new name is also an old one, so the order of the rows does not matter.
const Rename renames[] = {
	{"VT_PTCH_MIN", "VT_PITCH_MIN", Convert::None, Message::Copying, 1.0, false},
	{"VT_LND_PTCH_MIN", "VT_LND_PITCH_MIN", Convert::None, Message::Copying, 1.0, false},
	{"NAV_GPSF_LT", "FW_GPSF_LT", Convert::ToInteger, Message::Copying, 1.0, false},
	{"NAV_GPSF_R", "FW_GPSF_R", Convert::None, Message::Copying, 1.0, false},
	{"IMU_GYRO_NF_FREQ", "IMU_GYRO_NF0_FRQ", Convert::None, Message::Copying, 1.0, false},
	{"IMU_GYRO_NF_BW", "IMU_GYRO_NF0_BW", Convert::None, Message::Copying, 1.0, false},
	{"SENS_EN_MS4525", "SENS_EN_MS4525DO", Convert::None, Message::Copying, 1.0, false},
	{"SENS_EN_MS5525", "SENS_EN_MS5525DS", Convert::None, Message::Copying, 1.0, false},
	{"EKF2_WIND_NOISE", "EKF2_WIND_NSD", Convert::Scale, Message::WithDouble, 0.1, false},
	{"ASPD_SC_P_NOISE", "ASPD_SCALE_NSD", Convert::None, Message::Copying, 1.0, false},
	{"ASPD_W_P_NOISE", "ASPD_WIND_NSD", Convert::None, Message::Copying, 1.0, false},
	{"FW_THR_CRUISE", "FW_THR_TRIM", Convert::None, Message::Copying, 1.0, false},
	{"EKF2_RNG_AID", "EKF2_RNG_CTRL", Convert::None, Message::WithInteger, 1.0, false},
	{"EKF2_HGT_MODE", "EKF2_HGT_REF", Convert::None, Message::WithInteger, 1.0, true},
	{"VT_FW_DIFTHR_SC", "VT_FW_DIFTHR_S_Y", Convert::None, Message::Copying, 1.0, false},
	{"VT_PSHER_RMP_DT", "VT_PSHER_SLEW", Convert::TransitionRate, Message::Copying, 1.0, false},
	{"LAUN_ALL_ON", "FW_LAUN_DETCN_ON", Convert::None, Message::Copying, 1.0, false},
	{"LAUN_CAT_A", "FW_LAUN_AC_THLD", Convert::None, Message::Copying, 1.0, false},
	{"LAUN_CAT_T", "FW_LAUN_AC_T", Convert::None, Message::Copying, 1.0, false},
	{"LAUN_CAT_MDEL", "FW_LAUN_MOT_DEL", Convert::None, Message::Copying, 1.0, false},
};

bool numeric(const bson_node_s &node)
{
	return node.type == BSON_DOUBLE || node.type == BSON_INT32;
}

// The element's number (an integer element counts as its value); 0 for other types.
double number(const bson_node_s &node)
{
	return node.type == BSON_DOUBLE ? node.d : node.type == BSON_INT32 ? static_cast<double>(node.i) : 0.0;
}

// Toward zero, limited to the int32 range; NaN gives 0.
int32_t truncate(double value)
{
	// NaN is the one value unequal to itself. It has to be caught first, since both range checks
	// below are false for it and the cast would be undefined.
	if (!(value == value)) {
		return 0;
	}

	// Casting a double outside the int32 range is undefined, so both ends are clamped: 3e9 gives
	// INT32_MAX, while 3.9 reaches the cast and gives 3, and -3.9 gives -3.
	if (value >= 2147483647.0) {
		return INT32_MAX;
	}

	if (value <= -2147483648.0) {
		return INT32_MIN;
	}

	return static_cast<int32_t>(value);
}

int32_t integer(const bson_node_s &node)
{
	return node.type == BSON_INT32 ? node.i : truncate(number(node));
}

void set_double(bson_node_s &node, double value)
{
	node.type = BSON_DOUBLE;
	node.d = value;
}

void convert(const Rename &rule, bson_node_s &node)
{
	if (!numeric(node)) {
		return;
	}

	switch (rule.convert) {
	case Convert::None:
		break;

	case Convert::ToInteger:
		if (node.type == BSON_DOUBLE) {
			// The double is read into a local before node.i is written, so the result holds even
			// where both share storage.
			const int32_t truncated = truncate(node.d);
			node.type = BSON_INT32;
			node.i = truncated;
		}

		break;

	case Convert::Scale:
		// An integer element becomes a double here: 5 with factor 0.1 is stored as 0.5.
		set_double(node, number(node) * rule.factor);
		break;

	case Convert::TransitionRate: {
			// Without the transition throttle or with a zero time the value stays.
			const param_t thr = param_find_no_notification("VT_F_TRANS_THR");
			float trans_thr = 0.f;
			const double imported = number(node);

			// The throttle is the one the store holds at this moment. With a throttle of 1.0, an
			// imported time of 2.0 becomes a rate of 0.5; the last test avoids dividing by zero.
			if (thr != PARAM_INVALID && param_type(thr) == PARAM_TYPE_FLOAT && param_get(thr, &trans_thr) == 0
			    && imported != 0.0) {
				set_double(node, static_cast<double>(trans_thr) / imported);
			}

			break;
		}
	}
}

} // namespace

bool param_modify_on_import(bson_node_t node)
{
	for (const Rename &rule : renames) {
		if (strcmp(node->name, rule.from) != 0) {
			continue;
		}

		// Conversion precedes the messages so that the logged value is the new one.
		convert(rule, *node);
		snprintf(node->name, sizeof(node->name), "%s", rule.to);

		switch (rule.message) {
		case Message::Copying:
			TAV_INFO("copying %s -> %s", rule.from, rule.to);
			break;

		case Message::WithDouble:
			TAV_INFO("param migrating %s (removed) -> %s: value=%.3f", rule.from, rule.to, number(*node));
			break;

		case Message::WithInteger:
			TAV_INFO("param migrating %s (removed) -> %s: value=%" PRId32, rule.from, rule.to, integer(*node));
			break;
		}

		// integer() truncates, so a double of 2.0 counts as well as an integer 2; numeric() keeps
		// other element types out.
		if (rule.sets_range_control && numeric(*node) && integer(*node) == 2) {
			// The setter reads four bytes through a pointer, hence the int32 local. If the name is
			// not in the table, the lookup gives PARAM_INVALID and the set is refused.
			const int32_t range_aid = 2;
			param_set_no_notification(param_find("EKF2_RNG_CTRL"), &range_aid);
		}

		return true;
	}

	return false;
}
