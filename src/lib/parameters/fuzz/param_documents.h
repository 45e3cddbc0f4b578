#pragma once

// Parameter documents for the seeds of the import targets: values of known
// parameters of both types, a renamed one, a value of the wrong type, an
// unknown name and a double out of the float's range.

#include <tinybson/tinybson.h>
#include <tav_test/fuzz.h>

#include <cstdlib>

namespace param_fuzz
{

using tav_fuzz::Bytes;

struct Value {
	const char *name;
	bool integer;
	double value;
};

inline Bytes document(const std::vector<Value> &values)
{
	bson_encoder_s encoder{};
	tav_fuzz::check(bson_encoder_init_buf(&encoder, nullptr, 0) == 0, "bson: encoder start");

	for (const Value &v : values) {
		const int r = v.integer ? bson_encoder_append_int32(&encoder, v.name, static_cast<int32_t>(v.value))
			      : bson_encoder_append_double(&encoder, v.name, v.value);
		tav_fuzz::check(r == 0, "bson: encoding a seed");
	}

	tav_fuzz::check(bson_encoder_fini(&encoder) == 0, "bson: encoder end");
	uint8_t *p = static_cast<uint8_t *>(bson_encoder_buf_data(&encoder));
	Bytes out(p, p + bson_encoder_buf_size(&encoder));
	free(p);
	return out;
}

inline std::vector<Bytes> documents()
{
	return {
		document({{"SYS_AUTOSTART", true, 4001}, {"MPC_XY_P", false, 1.25}, {"BAT1_N_CELLS", true, 4}}),
		document({{"NAV_GPSF_LT", false, 30.0}, {"IMU_GYRO_NF_FREQ", false, 50.0}}),
		document({{"SYS_AUTOSTART", false, 4001.0}, {"MPC_XY_P", true, 1}, {"NO_SUCH_PARAM", true, 7}}),
		document({{"MPC_XY_P", false, 1e300}, {"SYS_AUTOSTART", true, -1}}),
		document({}),
	};
}

} // namespace param_fuzz
