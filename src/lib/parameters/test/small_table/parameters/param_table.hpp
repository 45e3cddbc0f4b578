#pragma once

// A four-entry stand-in for the generated table, with one parameter of a
// type the store does not know, to test the store on it.

#include <stdint.h>
#include <type_traits>

#include <parameters/param_types.h>

namespace tav
{

constexpr uint16_t parameters_count = 4;
constexpr uint16_t parameters_volatile_count = 1;

extern const param_info_s parameters[parameters_count];

enum class params : uint16_t {
	A_FLOAT = 0,
	B_INT = 1,
	C_ODD = 2,
	D_VOL = 3,
};

inline constexpr param_type_t parameters_type[parameters_count] = {
	PARAM_TYPE_FLOAT,
	PARAM_TYPE_INT32,
	7,
	PARAM_TYPE_FLOAT,
};

inline constexpr param_t parameters_volatile[parameters_volatile_count] = {
	3,
};

constexpr param_type_t param_type_of(params p)
{
	return parameters_type[static_cast<uint16_t>(p)];
}

template <params p>
using param_value_t = std::conditional_t<param_type_of(p) == PARAM_TYPE_FLOAT, float, int32_t>;

} // namespace tav
