#pragma once

// The usage printer of module commands. A module's usage is its name line:
// "Usage: <name> See:<documentation link>". The other entries describe the
// command's verbs and options for documentation and print nothing here.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void PRINT_MODULE_USAGE_NAME(const char *executable_name, const char *category);
void PRINT_MODULE_USAGE_SUBCATEGORY(const char *subcategory);
void PRINT_MODULE_USAGE_COMMAND_DESCR(const char *name, const char *description);
void PRINT_MODULE_USAGE_PARAM_COMMENT(const char *comment);
void PRINT_MODULE_USAGE_PARAMS_I2C_SPI_DRIVER(bool i2c_support, bool spi_support);
void PRINT_MODULE_USAGE_PARAMS_I2C_ADDRESS(uint8_t default_address);
void PRINT_MODULE_USAGE_PARAM_INT(char option_char, int default_val, int min_val, int max_val,
				  const char *description, bool is_optional);
void PRINT_MODULE_USAGE_PARAM_FLOAT(char option_char, float default_val, float min_val, float max_val,
				    const char *description, bool is_optional);
void PRINT_MODULE_USAGE_PARAM_FLAG(char option_char, const char *description, bool is_optional);
void PRINT_MODULE_USAGE_PARAM_STRING(char option_char, const char *default_val, const char *values,
				     const char *description, bool is_optional);
void PRINT_MODULE_USAGE_ARG(const char *values, const char *description, bool is_optional);

#ifdef __cplusplus
}
#endif
