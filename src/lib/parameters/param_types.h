/**
 * @file param_types.h
 *
 * Element types of the compiled parameter table, shared by the generated
 * table and the parameter store.
 */

#pragma once

#include <stdint.h>

/** Handle of a parameter: its index in the compiled table. */
typedef uint16_t param_t;

/** Handle returned when a lookup fails. */
#define PARAM_INVALID ((param_t)0xffff)

/** Type code of a parameter; any other code is unknown. */
typedef uint8_t param_type_t;

enum : param_type_t {
	PARAM_TYPE_UNKNOWN = 0,
	PARAM_TYPE_INT32 = 1,
	PARAM_TYPE_FLOAT = 2,
};

/** One parameter value. The constructors let the table be built at compile time. */
union param_value_u {
	void *p;
	int32_t i;
	float f;

	param_value_u() = default;
	constexpr param_value_u(int32_t value) : i(value) {}
	constexpr param_value_u(float value) : f(value) {}
};

/** Entry of the compiled table: the name and the compiled default. */
struct param_info_s {
	const char *name;
	param_value_u val;
};
