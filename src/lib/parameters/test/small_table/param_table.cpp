/*
 * Defines the names and default values of four parameters, indexed by parameter number.
 */
#include <parameters/param_table.hpp>

namespace tav
{

const param_info_s parameters[parameters_count] = {
	{"A_FLOAT", param_value_u{1.5f}},
	{"B_INT", param_value_u{static_cast<int32_t>(7)}},
	{"C_ODD", param_value_u{static_cast<int32_t>(0x11223344)}},
	{"D_VOL", param_value_u{0.25f}},
};

} // namespace tav
