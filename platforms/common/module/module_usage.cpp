// The usage printer: one name line per module, with the link to its page.

#include <tav_platform_common/module_usage.h>

#include <tav_platform_common/log.h>

extern "C" {

// The name is used twice, as the command and as the page's file name: "task_module" gives "Usage:
// task_module See:doc/modules/task_module.md".
void PRINT_MODULE_USAGE_NAME(const char *executable_name, const char *category)
{
	(void)category;
	// A raw line carries no level or module prefix and gets no line end added, so the format must
	// bring its own newline.
	tav_log_raw(TAV_LOG_LEVEL_INFO, "Usage: %s See:doc/modules/%s.md\n", executable_name, executable_name);
}

void PRINT_MODULE_USAGE_SUBCATEGORY(const char *subcategory)
{
	(void)subcategory;
}

// A print_usage() may call this after the name line and its output stays that single line, which
// the module tests compare exactly.
void PRINT_MODULE_USAGE_COMMAND_DESCR(const char *name, const char *description)
{
	(void)name;
	(void)description;
}

void PRINT_MODULE_USAGE_PARAM_COMMENT(const char *comment)
{
	(void)comment;
}

void PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(bool i2c_support, bool spi_support)
{
	(void)i2c_support;
	(void)spi_support;
}

void PRINT_MODULE_USAGE_PARAMS_I2C_ADDRESS(uint8_t default_address)
{
	(void)default_address;
}

// The default and the range are neither applied nor checked here; a module has to enforce them
// itself when it parses the value.
void PRINT_MODULE_USAGE_PARAM_INT(char option_char, int default_val, int min_val, int max_val,
				  const char *description, bool is_optional)
{
	(void)option_char;
	(void)default_val;
	(void)min_val;
	(void)max_val;
	(void)description;
	(void)is_optional;
}

void PRINT_MODULE_USAGE_PARAM_FLOAT(char option_char, float default_val, float min_val, float max_val,
				    const char *description, bool is_optional)
{
	(void)option_char;
	(void)default_val;
	(void)min_val;
	(void)max_val;
	(void)description;
	(void)is_optional;
}

// Describing a flag does not make it accepted: tav_getopt knows only the letters in the options
// string it is given.
void PRINT_MODULE_USAGE_PARAM_FLAG(char option_char, const char *description, bool is_optional)
{
	(void)option_char;
	(void)description;
	(void)is_optional;
}

// The strings are never read, so null is harmless for any of them.
void PRINT_MODULE_USAGE_PARAM_STRING(char option_char, const char *default_val, const char *values,
				     const char *description, bool is_optional)
{
	(void)option_char;
	(void)default_val;
	(void)values;
	(void)description;
	(void)is_optional;
}

void PRINT_MODULE_USAGE_ARG(const char *values, const char *description, bool is_optional)
{
	(void)values;
	(void)description;
	(void)is_optional;
}

} // extern "C"
