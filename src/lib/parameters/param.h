#pragma once

/**
 * @file param.h
 *
 * The parameter store: every named, typed configuration value of the
 * vehicle, with its compiled default, per-parameter flags (used, changed,
 * unsaved, custom default), custom defaults and a configuration hash.
 *
 * A handle is the parameter's index in the compiled table (sorted by name);
 * handles outside the table are rejected. Every value is 4 bytes: an int32
 * for PARAM_TYPE_INT32, a float for PARAM_TYPE_FLOAT. The value a reader
 * sees is its changed value, else its custom default, else its compiled
 * default.
 *
 * Every function may be called from any task after param_init(). Reading a
 * parameter that was never changed and finding a name take no lock.
 * Notifying changes (the parameter_update publication) always happens after
 * the store's locks are released.
 */

#include <stddef.h>
#include <stdint.h>

#include <parameters/param_types.h>

/** Creates the locks and the performance counters; before any other call (later calls do nothing). */
void param_init();

/** Finds a parameter by its exact name and marks it used; PARAM_INVALID if absent. */
param_t param_find(const char *name);

/** Finds a parameter by its exact name without marking it used. */
param_t param_find_no_notification(const char *name);

/** Number of parameters in the table. */
unsigned param_count();

/** Number of parameters marked used. */
unsigned param_count_used();

/** The handle of a table index, or PARAM_INVALID. */
param_t param_for_index(unsigned index);

/** The table index of a handle, or -1. */
int param_get_index(param_t param);

/** The handle of the index-th used parameter in table order, or PARAM_INVALID. */
param_t param_for_used_index(unsigned index);

/** The position of a used parameter among the used ones, or -1 if it is not used. */
int param_get_used_index(param_t param);

/** The name of a parameter, or null. */
const char *param_name(param_t param);

/** The type code of a parameter; PARAM_TYPE_UNKNOWN for an invalid handle. */
param_type_t param_type(param_t param);

/** Size of a value in bytes: 4 for integers and floats, else 0. */
size_t param_size(param_t param);

/** Whether the system itself rewrites the parameter (calibrations, counters). */
bool param_is_volatile(param_t param);

/** Whether the parameter is marked used; false for an invalid handle. */
bool param_used(param_t param);

/** Whether the parameter changed since it was last saved; false for an invalid handle. */
bool param_value_unsaved(param_t param);

/** Marks the parameter used (no notification). */
void param_set_used(param_t param);

/** Copies the current value (4 bytes) to val; 0, or -1 for a bad handle or null val. */
int param_get(param_t param, void *val);

/** The custom default if one is set, else the compiled default; 0 or -1. */
int param_get_default_value(param_t param, void *default_val);

/** The compiled default, ignoring custom defaults; 0 or -1. */
int param_get_system_default_value(param_t param, void *default_val);

/** Whether the current value equals the default (custom or compiled); true for a bad handle. */
bool param_value_is_default(param_t param);

/** Sets a value, marks it unsaved and notifies when it changed; 0 or -1. */
int param_set(param_t param, const void *val);

/** As param_set, without notification. */
int param_set_no_notification(param_t param, const void *val);

/**
 * The general set: mark_saved clears the unsaved bit (and schedules no
 * autosave), notify_changes publishes parameter_update when the value
 * changed. A failed set leaves value and flags as they were. 0 or -1.
 */
int param_set_external(param_t param, const void *val, bool mark_saved, bool notify_changes);

/**
 * The float a parameter can store for `value`: false for NaN, for a value
 * beyond the float range and for a non-zero value so small that it would
 * become 0.
 */
bool param_float_from_double(double value, float *out);

/**
 * Sets the custom default; a value equal to the compiled default removes it.
 * Notifies when the parameter is used. 0 or -1.
 */
int param_set_default_value(param_t param, const void *val);

/** Drops the changed value (notifying if there was one); 0, or 1 for a bad handle. */
int param_reset(param_t param);

/** As param_reset, without notification. */
int param_reset_no_notification(param_t param);

/** Drops every changed value, schedules an autosave and always notifies. */
void param_reset_all();

/**
 * Resets (with notification) every parameter whose name matches one of the
 * patterns. A pattern ending in '*' matches every name beginning with the
 * characters before it; any other pattern matches the equal name only.
 */
void param_reset_specific(const char *const resets[], int num_resets);

/** Resets every parameter whose name matches none of the patterns. */
void param_reset_excludes(const char *const excludes[], int num_excludes);

/** Calls func(arg, handle) for every handle in order, optionally only changed and/or used ones. */
void param_foreach(void (*func)(void *arg, param_t param), void *arg, bool only_changed, bool only_used);

/**
 * CRC-32 over the name and the 4 little-endian value bytes of every used,
 * non-volatile parameter in handle order: a ground station compares it to
 * skip downloading an unchanged configuration.
 */
uint32_t param_hash_check();

/** Publishes parameter_update (through the installed notification hook). */
void param_notify_changes();

/** Prints the store's status lines. */
void param_print_status();

/*
 * Persistence: the flash entry, BSON files and the autosave. Changed values
 * are saved to flash shortly after they change (saves at least 2 s apart,
 * postponed while armed), and after each save exported to the backup file
 * if one is selected. Saves and exports are serialised.
 */

/** Decides whether a parameter takes part in an export; a null filter takes all. */
typedef bool (*param_filter_func)(param_t handle);

/** Installs the autosave and the shutdown lock into the store; at start, after param_init(). */
void param_persistence_init();

/**
 * Saves every changed value to flash, then writes and checks the backup file.
 * 0, or a negative error: of the flash save, or of a backup that failed after
 * it (the values are then saved in flash, but the backup file is stale).
 */
int param_save_default();

/** Resets every value and imports the flash entry; the import's result. */
int param_load_default();

/**
 * Writes the values that differ from their defaults and pass the filter to
 * a BSON file (created mode 0644). 0, -errno when the file cannot be
 * opened, -1 when writing fails.
 */
int param_export(const char *filename, param_filter_func filter);

/** Imports a BSON file (fd < 0: the flash entry); values not in it are kept. 0 or -1. */
int param_import(int fd);

/** As param_import after resetting every value (fd < 0: with an autosave). 0 or -1. */
int param_load(int fd);

/** Checks that a BSON file holds exactly the current values (first difference reported). 0 or -1. */
int param_verify(int fd);

/** Selects (a copy of) the backup file name; null selects none. 0. */
int param_set_backup_file(const char *filename);

/** The backup file name (valid until the next selection), or null. */
const char *param_get_backup_file();

/** Storage stays the flash entry; -1 (reported) when the name is the backup file's, else 0. */
int param_set_default_file(const char *filename);

/** Always null: storage without a file name is the flash entry. */
const char *param_get_default_file();

/** Switches the autosave on or off; switching off drops a save not yet started. */
void param_control_autosave(bool enable);

/** Typed forms of param_get, used by the cached accessors. */
static inline int param_get_cplusplus(param_t param, int32_t *val) { return param_get(param, val); }
static inline int param_get_cplusplus(param_t param, float *val) { return param_get(param, val); }

/**
 * Option value of a module command: text starting with "p:" names an integer
 * parameter whose current value is taken; any other text is a whole number
 * in any base prefix (decimal, "0x" hexadecimal, leading 0 octal).
 * value is 0 unless a number was read. Returns 0, -EINVAL for text that is
 * not a whole number (value keeps the number read before the first stray
 * character) or a parameter that is not an integer, -ERANGE for a number
 * outside int, -ENXIO for an unknown parameter, or the parameter read's result.
 */
int tav_get_parameter_value(const char *option, int &value);
