// The parameter store: lookups, values, flags, custom defaults, resets, the
// configuration hash, notifications and the status lines.

#include "param.h"
#include "param_internal.h"
#include "reader_writer_lock.h"

#include <parameters/param_table.hpp>

#include <crc32/crc32.h>
#include <tav_platform_common/atomic.h>
#include <tav_platform_common/atomic_bitset.h>
#include <tav_platform_common/bitset.h>
#include <tav_platform_common/log.h>

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Handles are indexes into the compiled table, so this is both the size of each flag set and the
// first handle that is out of range.
constexpr unsigned PARAM_COUNT = tav::parameters_count;

// Changed values and custom defaults, sorted by handle; null until first needed.
UT_array *param_values = nullptr;
UT_array *param_custom_default_values = nullptr;

// With no init, copy or destructor callbacks, utarray moves entries as plain bytes, which suits a
// value and a handle that own nothing.
const UT_icd param_icd = {sizeof(param_wbuf_s), nullptr, nullptr, nullptr};

// Set by param_find() or param_set_used(). Only active parameters enter the hash and the used
// index.
tav::AtomicBitset<PARAM_COUNT> params_active;
// Tells param_get() that an entry may exist in param_values. It follows the presence of an entry,
// not a difference from the default.
tav::AtomicBitset<PARAM_COUNT> params_changed;
tav::AtomicBitset<PARAM_COUNT> params_unsaved;
tav::Bitset<PARAM_COUNT> params_custom_default;  // written only under the writer lock

parameters::ReaderWriterLock param_lock;
parameters::BinarySemaphore param_sem_save;

tav::atomic<uint32_t> param_instance{0};

perf_counter_t param_export_perf_counter = nullptr;
perf_counter_t param_find_perf = nullptr;
perf_counter_t param_get_perf = nullptr;
perf_counter_t param_set_perf = nullptr;

tav::atomic<param_notify_hook_t> notify_hook{nullptr};
tav::atomic<const param_autosave_hooks_s *> autosave_hooks{nullptr};
tav::atomic<param_shutdown_lock_t> shutdown_lock_hook{nullptr};
tav::atomic<param_shutdown_unlock_t> shutdown_unlock_hook{nullptr};

bool handle_in_range(param_t param)
{
	return param < PARAM_COUNT;
}

// Both the sort and the binary search use this order; changing it for one alone would make lookups
// miss existing entries.
int compare_values(const void *a, const void *b)
{
	const param_t pa = static_cast<const param_wbuf_s *>(a)->param;
	const param_t pb = static_cast<const param_wbuf_s *>(b)->param;
	return (pa < pb) ? -1 : (pa > pb) ? 1 : 0;
}

// A new empty array, or null when out of memory.
UT_array *create_array()
{
	UT_array *array = static_cast<UT_array *>(malloc(sizeof(UT_array)));

	if (array != nullptr) {
		utarray_init(array, &param_icd);
	}

	return array;
}

// Binary search, so the array must be sorted by handle. The result points into the array and is
// good only until the next insert, sort or erase, which is why callers hold the lock while they
// use it.
param_wbuf_s *find_entry(UT_array *array, param_t param)
{
	if (array == nullptr || utarray_len(array) == 0) {
		return nullptr;
	}

	param_wbuf_s key{};
	key.param = param;
	return static_cast<param_wbuf_s *>(utarray_find(array, &key, compare_values));
}

// Finds the entry of param, inserting {0, param} in order if missing; null on failure.
param_wbuf_s *find_or_insert_entry(UT_array *array, param_t param, bool *inserted)
{
	*inserted = false;
	param_wbuf_s *entry = find_entry(array, param);

	if (entry == nullptr) {
		param_wbuf_s fresh{};
		fresh.param = param;
		// Growth can move the storage and the sort moves entries, so the entry is searched for
		// again afterwards instead of keeping a pointer from the push.
		utarray_push_back(array, &fresh);  // a failed growth ends the task
		utarray_sort(array, compare_values);
		entry = find_entry(array, param);
		*inserted = true;
	}

	return entry;
}

// Later entries shift down by one, which keeps the array sorted. Pointers to this entry or later
// ones no longer refer to the same parameter.
void erase_entry(UT_array *array, param_wbuf_s *entry)
{
	const unsigned index = static_cast<unsigned>(utarray_eltidx(array, entry));
	utarray_erase(array, index, 1);
}

bool is_float(param_t param)
{
	return tav::parameters_type[param] == PARAM_TYPE_FLOAT;
}

// Equal as the store compares values: integers exactly, floats within FLT_EPSILON.
bool values_equal(param_t param, const param_value_u &a, const param_value_u &b)
{
	if (is_float(param)) {
		// The tolerance is absolute, not relative to the size of the values. NaN fails the
		// comparison, so it is unequal even to itself and counts as a change each time it is set.
		return fabsf(a.f - b.f) <= FLT_EPSILON;
	}

	return a.i == b.i;
}

// The default by precedence; the caller holds a lock when a custom default may exist.
param_value_u default_value_locked(param_t param)
{
	// The flag spares the search for parameters without a custom default. If the flag is set but
	// no entry is found, the compiled default still applies.
	if (params_custom_default[param]) {
		const param_wbuf_s *entry = find_entry(param_custom_default_values, param);

		if (entry != nullptr) {
			return entry->val;
		}
	}

	return tav::parameters[param].val;
}

// The current value by precedence; the caller holds a lock.
param_value_u current_value_locked(param_t param)
{
	// Precedence is changed value, then custom default, then compiled default. An entry wins even
	// when it equals the default.
	const param_wbuf_s *entry = find_entry(param_values, param);

	if (entry != nullptr) {
		return entry->val;
	}

	return default_value_locked(param);
}

// The integer and the float both start at the beginning of the union, so the same four bytes serve
// either type. The destination needs four bytes and no particular alignment.
void copy_value(void *dst, const param_value_u &value)
{
	memcpy(dst, &value, sizeof(int32_t));
}

param_value_u read_value(const void *src)
{
	// Zeroed first because the union also holds a pointer, which may be wider than the four bytes
	// copied in.
	param_value_u value{};
	memcpy(&value, src, sizeof(int32_t));
	return value;
}

// Callers in this store hold the writer lock here, so the hook runs inside it. A missing hook
// table or a missing schedule function means nothing is scheduled.
void schedule_autosave()
{
	const param_autosave_hooks_s *hooks = autosave_hooks.load();

	if (hooks != nullptr && hooks->schedule != nullptr) {
		hooks->schedule();
	}
}

param_t find_internal(const char *name, bool mark_used)
{
	perf_count(param_find_perf);

	if (name == nullptr) {
		return PARAM_INVALID;
	}

	// Binary search over the sorted names: front inclusive, last exclusive.
	unsigned front = 0;
	unsigned last = PARAM_COUNT;

	while (front < last) {
		const unsigned middle = front + (last - front) / 2;
		const int cmp = strcmp(name, tav::parameters[middle].name);

		if (cmp == 0) {
			if (mark_used) {
				// Marking a parameter as used changes param_hash_check() and the positions given
				// by param_get_used_index().
				params_active.set(middle);
			}

			return static_cast<param_t>(middle);
		}

		// When middle equals front, a single candidate was left and has just been compared.
		// Without this exit, a name sorting after it would set front to the same index forever.
		if (middle == front) {
			break;
		}

		if (cmp < 0) {
			last = middle;

		} else {
			front = middle;
		}
	}

	return PARAM_INVALID;
}

// Removing the entry makes the parameter fall back to its custom default, or else the compiled
// one. An invalid handle yields 1 here, not the -1 of the setters.
int reset_internal(param_t param, bool notify)
{
	bool removed = false;
	const bool valid = handle_in_range(param);

	param_lock.lockWriter();

	if (valid) {
		param_wbuf_s *entry = find_entry(param_values, param);

		if (entry != nullptr) {
			erase_entry(param_values, entry);
			removed = true;
		}

		params_changed.set(param, false);
		// Marked as unsaved because the removal itself has yet to reach storage, even though no
		// changed value is left.
		params_unsaved.set(param, true);
	}

	schedule_autosave();
	param_lock.unlockWriter();

	// Done after the unlock, since a hook that reads a changed parameter would need the reader
	// lock.
	if (removed && notify) {
		param_notify_changes();
	}

	return valid ? 0 : 1;
}

// A pattern ending in '*' matches the prefix before it, any other the whole name.
bool name_matches(const char *name, const char *pattern)
{
	const size_t len = strlen(pattern);

	// For the pattern "EKF2_*" the first five characters are compared. A lone "*" compares none
	// and so matches every name; a star anywhere else is an ordinary character.
	if (len > 0 && pattern[len - 1] == '*') {
		return strncmp(name, pattern, len - 1) == 0;
	}

	return strcmp(name, pattern) == 0;
}

bool matches_any(const char *name, const char *const patterns[], int count)
{
	// Null patterns are skipped, and a count of zero or less matches nothing.
	for (int i = 0; i < count; i++) {
		if (patterns[i] != nullptr && name_matches(name, patterns[i])) {
			return true;
		}
	}

	return false;
}

// Bytes of one element as the board's 32-bit build lays it out (a 4-byte
// value and the handle, padded); the host's wider pointer doubles it there.
constexpr size_t ELEMENT_BYTES = 8;

void print_array_status(const char *what, const UT_array *array)
{
	// The second number is the allocated capacity, not the count in use: three entries in eight
	// slots print as 3/8 elements and 64 bytes.
	if (array != nullptr) {
		TAV_INFO("%s: %d/%d elements (%zu bytes total)", what, static_cast<int>(utarray_len(array)),
			 static_cast<int>(array->n), static_cast<size_t>(array->n) * ELEMENT_BYTES);
	}
}

} // namespace

void param_init()
{
	// Once only: initialising the semaphores again could break a lock in use.
	static bool initialised = false;

	if (initialised) {
		return;
	}

	initialised = true;
	param_lock.init();
	param_sem_save.init();

	param_export_perf_counter = perf_alloc(PC_ELAPSED, "param: export");
	param_find_perf = perf_alloc(PC_COUNT, "param: find");
	param_get_perf = perf_alloc(PC_COUNT, "param: get");
	param_set_perf = perf_alloc(PC_ELAPSED, "param: set");
}

param_t param_find(const char *name)
{
	return find_internal(name, true);
}

param_t param_find_no_notification(const char *name)
{
	return find_internal(name, false);
}

unsigned param_count()
{
	return PARAM_COUNT;
}

unsigned param_count_used()
{
	return static_cast<unsigned>(params_active.count());
}

param_t param_for_index(unsigned index)
{
	return (index < PARAM_COUNT) ? static_cast<param_t>(index) : PARAM_INVALID;
}

int param_get_index(param_t param)
{
	return handle_in_range(param) ? static_cast<int>(param) : -1;
}

// The inverse of param_get_used_index(). With handles 2, 5 and 9 in use, index 1 gives handle 5.
// Positions are not stable: once a lower handle becomes used, those above it move up by one.
param_t param_for_used_index(unsigned index)
{
	if (index >= PARAM_COUNT) {
		return PARAM_INVALID;
	}

	unsigned seen = 0;

	for (unsigned p = 0; p < PARAM_COUNT; p++) {
		if (params_active[p]) {
			if (seen == index) {
				return static_cast<param_t>(p);
			}

			seen++;
		}
	}

	return PARAM_INVALID;
}

int param_get_used_index(param_t param)
{
	if (!param_used(param)) {
		return -1;
	}

	int position = 0;

	for (unsigned p = 0; p < param; p++) {
		if (params_active[p]) {
			position++;
		}
	}

	return position;
}

// The string belongs to the compiled table, so callers must not free it.
const char *param_name(param_t param)
{
	return handle_in_range(param) ? tav::parameters[param].name : nullptr;
}

param_type_t param_type(param_t param)
{
	return handle_in_range(param) ? tav::parameters_type[param] : static_cast<param_type_t>(PARAM_TYPE_UNKNOWN);
}

size_t param_size(param_t param)
{
	const param_type_t type = param_type(param);
	return (type == PARAM_TYPE_INT32 || type == PARAM_TYPE_FLOAT) ? 4 : 0;
}

bool param_is_volatile(param_t param)
{
	for (param_t v : tav::parameters_volatile) {
		if (v == param) {
			return true;
		}
	}

	return false;
}

bool param_used(param_t param)
{
	return handle_in_range(param) && params_active[param];
}

bool param_value_unsaved(param_t param)
{
	return handle_in_range(param) && params_unsaved[param];
}

void param_set_used(param_t param)
{
	if (handle_in_range(param)) {
		params_active.set(param);
	}
}

int param_get(param_t param, void *val)
{
	perf_count(param_get_perf);

	// On either failure the destination is left untouched, so a caller's initial value survives.
	if (!handle_in_range(param)) {
		TAV_ERR("get: param %d invalid", param);
		return -1;
	}

	if (val == nullptr) {
		return -1;
	}

	// Never changed and no custom default: the constant table, without a lock.
	if (!params_changed[param] && !params_custom_default[param]) {
		copy_value(val, tav::parameters[param].val);
		return 0;
	}

	// The lock keeps a writer from moving or freeing the array between the search and the copy.
	param_lock.lockReader();
	copy_value(val, current_value_locked(param));
	param_lock.unlockReader();
	return 0;
}

int param_get_default_value(param_t param, void *default_val)
{
	if (!handle_in_range(param) || default_val == nullptr) {
		return -1;
	}

	// Only the custom default matters here; a changed value of the parameter is ignored.
	if (!params_custom_default[param]) {
		copy_value(default_val, tav::parameters[param].val);
		return 0;
	}

	param_lock.lockReader();
	copy_value(default_val, default_value_locked(param));
	param_lock.unlockReader();
	return 0;
}

int param_get_system_default_value(param_t param, void *default_val)
{
	if (!handle_in_range(param) || default_val == nullptr) {
		return -1;
	}

	copy_value(default_val, tav::parameters[param].val);
	return 0;
}

bool param_value_is_default(param_t param)
{
	if (!handle_in_range(param)) {
		return true;
	}

	// With neither flag set, the value can only be the compiled default, so no lock or search is
	// needed.
	if (!params_changed[param] && !params_custom_default[param]) {
		return true;
	}

	const param_type_t type = tav::parameters_type[param];

	if (type != PARAM_TYPE_INT32 && type != PARAM_TYPE_FLOAT) {
		return true;
	}

	param_lock.lockReader();
	// Compares values, not flags: a parameter set explicitly to its default has an entry and still
	// counts as default. Both reads share one lock so that no set can fall between them.
	const bool is_default = values_equal(param, current_value_locked(param), default_value_locked(param));
	param_lock.unlockReader();
	return is_default;
}

int param_set(param_t param, const void *val)
{
	return param_set_external(param, val, false, true);
}

int param_set_no_notification(param_t param, const void *val)
{
	return param_set_external(param, val, false, false);
}

// The path behind both setters. With mark_saved the value counts as already stored, so it is not
// flagged unsaved and no autosave is scheduled; notify_changes decides only whether the hook is
// told.
int param_set_external(param_t param, const void *val, bool mark_saved, bool notify_changes)
{
	if (!handle_in_range(param)) {
		TAV_ERR("set invalid param %d", param);
		return -1;
	}

	if (val == nullptr) {
		TAV_ERR("set invalid value");
		return -1;
	}

	const param_value_u value = read_value(val);
	const param_type_t type = tav::parameters_type[param];
	bool changed = false;
	int result = -1;

	param_lock.lockWriter();
	// Started after the lock is taken, so the counter measures the set itself and not the wait for
	// other users.
	perf_begin(param_set_perf);

	// The type is checked before anything is inserted, so a refused set leaves
	// the value and the flags as they were.
	if (type != PARAM_TYPE_INT32 && type != PARAM_TYPE_FLOAT) {
		TAV_ERR("param_set invalid param type for %s", param_name(param));

	} else {
		if (param_values == nullptr) {
			// Created on first use, and again after param_reset_all_internal() has freed it. Flags
			// are cleared only if the allocation worked, so that they agree with the empty array.
			param_values = create_array();

			if (param_values != nullptr) {
				for (unsigned p = 0; p < PARAM_COUNT; p++) {
					params_changed.set(p, false);
					params_unsaved.set(p, false);
				}
			}
		}

		bool inserted = false;
		param_wbuf_s *entry = nullptr;

		if (param_values == nullptr) {
			TAV_ERR("failed to allocate modified values array");

		} else {
			entry = find_or_insert_entry(param_values, param, &inserted);

			if (entry == nullptr) {
				TAV_ERR("error param_values storage slot invalid");
			}
		}

		if (entry != nullptr) {
			// A new entry is a change and holds the value as given.
			if (inserted || !values_equal(param, entry->val, value)) {
				entry->val = value;
				changed = true;
			}

			// The flag is raised after the entry holds its value. A reader that sees it then waits
			// for the reader lock and finds the finished entry.
			params_changed.set(param);
			params_unsaved.set(param, !mark_saved);

			if (changed && !mark_saved) {
				schedule_autosave();
			}

			result = 0;
		}
	}

	perf_end(param_set_perf);
	param_lock.unlockWriter();

	// A repeated set of an equal value succeeds without a notification. The first set of a
	// parameter does notify, even if it equals the default, because it inserts an entry.
	if (result == 0 && changed && notify_changes) {
		param_notify_changes();
	}

	return result;
}

bool param_float_from_double(double value, float *out)
{
	const float narrowed = static_cast<float>(value);

	// Rejects NaN, infinities, values too large for a float such as 1e39, and nonzero values that
	// collapse to zero such as 1e-50. A true zero passes, and *out is written only on success.
	if (!isfinite(narrowed) || (narrowed == 0.f && value != 0.0)) {
		return false;
	}

	*out = narrowed;
	return true;
}

// Changes only the fallback: an entry in param_values keeps winning, and neither the unsaved flag
// nor the autosave is touched.
int param_set_default_value(param_t param, const void *val)
{
	if (!handle_in_range(param)) {
		TAV_ERR("set default value invalid param %d", param);
		return -1;
	}

	if (val == nullptr) {
		TAV_ERR("set default value invalid value");
		return -1;
	}

	const param_value_u value = read_value(val);
	int result = -1;

	param_lock.lockWriter();

	if (param_custom_default_values == nullptr) {
		param_custom_default_values = create_array();

		if (param_custom_default_values != nullptr) {
			for (unsigned p = 0; p < PARAM_COUNT; p++) {
				params_custom_default.set(p, false);
			}
		}
	}

	if (param_custom_default_values == nullptr) {
		TAV_ERR("failed to allocate custom default values array");

	} else if (values_equal(param, tav::parameters[param].val, value)) {
		// Back to the compiled default: no custom default any more.
		param_wbuf_s *entry = find_entry(param_custom_default_values, param);

		if (entry != nullptr) {
			erase_entry(param_custom_default_values, entry);
		}

		params_custom_default.set(param, false);
		result = 0;

	} else {
		bool inserted = false;
		param_wbuf_s *entry = find_or_insert_entry(param_custom_default_values, param, &inserted);

		if (entry != nullptr) {
			// The value goes in before the flag is set, as the flag is what sends readers to this
			// array.
			entry->val = value;
			params_custom_default.set(param, true);
			result = 0;
		}
	}

	param_lock.unlockWriter();

	// Unused parameters cause no notification, so defaults can be set for names nobody has looked
	// up yet without waking listeners.
	if (result == 0 && params_active[param]) {
		param_notify_changes();
	}

	return result;
}

int param_reset(param_t param)
{
	return reset_internal(param, true);
}

int param_reset_no_notification(param_t param)
{
	return reset_internal(param, false);
}

void param_reset_all_internal(bool auto_save)
{
	param_lock.lockWriter();

	if (param_values != nullptr) {
		// Frees both the storage and the array object, which create_array() allocated with malloc.
		// The pointer must be nulled before the unlock, or readers would search freed memory.
		utarray_free(param_values);

		for (unsigned p = 0; p < PARAM_COUNT; p++) {
			params_changed.set(p, false);
		}
	}

	param_values = nullptr;

	if (auto_save) {
		schedule_autosave();
	}

	param_lock.unlockWriter();

	// Sent even if nothing had been changed. Custom defaults survive the reset and apply again
	// from here on.
	param_notify_changes();
}

void param_reset_all()
{
	param_reset_all_internal(true);
}

void param_reset_specific(const char *const resets[], int num_resets)
{
	for (unsigned p = 0; p < PARAM_COUNT; p++) {
		if (matches_any(tav::parameters[p].name, resets, num_resets)) {
			// Each match takes and releases the lock by itself, so other tasks can run between two
			// resets, and each removed entry sends its own notification.
			param_reset(static_cast<param_t>(p));
		}
	}
}

void param_reset_excludes(const char *const excludes[], int num_excludes)
{
	for (unsigned p = 0; p < PARAM_COUNT; p++) {
		// With an empty exclude list nothing matches, and every parameter is reset.
		if (!matches_any(tav::parameters[p].name, excludes, num_excludes)) {
			param_reset(static_cast<param_t>(p));
		}
	}
}

// No lock is held during the walk, so func may read or set parameters. Flags are tested as the
// walk reaches each handle, so changes made by func count only for handles still ahead.
void param_foreach(void (*func)(void *arg, param_t param), void *arg, bool only_changed, bool only_used)
{
	if (func == nullptr) {
		return;
	}

	for (unsigned p = 0; p < PARAM_COUNT; p++) {
		if (only_changed && !params_changed[p]) {
			continue;
		}

		if (only_used && !params_active[p]) {
			continue;
		}

		func(arg, static_cast<param_t>(p));
	}
}

uint32_t param_hash_check()
{
	uint32_t crc = 0;

	// One lock spans the whole loop, so the hash describes a single state of the values and not a
	// mix of two.
	param_lock.lockReader();

	for (unsigned p = 0; p < PARAM_COUNT; p++) {
		const param_t param = static_cast<param_t>(p);

		// Volatile parameters are left out so that their changes do not alter the hash.
		if (!params_active[p] || param_is_volatile(param)) {
			continue;
		}

		const char *name = tav::parameters[p].name;
		crc = crc32part(reinterpret_cast<const uint8_t *>(name), strlen(name), crc);

		uint32_t bits = 0;
		copy_value(&bits, current_value_locked(param));
		// Bytes are taken by shifting, lowest first, so the hash does not depend on the host's
		// byte order: the integer 258 gives 2, 1, 0, 0.
		const uint8_t bytes[4] = {
			static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
			static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24),
		};
		crc = crc32part(bytes, sizeof(bytes), crc);
	}

	param_lock.unlockReader();
	return crc;
}

// Call it without holding the parameter lock. The record lives on the stack, so a hook that needs
// it later has to copy it.
void param_notify_changes()
{
	param_notification_s n{};
	n.timestamp = hrt_absolute_time();
	// fetch_add() returns the number before the increment, so the first notification carries 0.
	// The number advances even when no hook is installed.
	n.instance = param_instance.fetch_add(1);
	n.get_count = static_cast<uint32_t>(perf_event_count(param_get_perf));
	n.set_count = static_cast<uint32_t>(perf_event_count(param_set_perf));
	n.find_count = static_cast<uint32_t>(perf_event_count(param_find_perf));
	n.export_count = static_cast<uint32_t>(perf_event_count(param_export_perf_counter));
	n.active = static_cast<uint16_t>(params_active.count());
	n.changed = static_cast<uint16_t>(params_changed.count());
	n.custom_default = static_cast<uint16_t>(params_custom_default.count());

	const param_notify_hook_t hook = notify_hook.load();

	if (hook != nullptr) {
		hook(&n);
	}
}

void param_print_status()
{
	TAV_INFO("summary: %d/%d (used/total)", static_cast<int>(param_count_used()), static_cast<int>(PARAM_COUNT));

	param_lock.lockReader();
	print_array_status("storage array", param_values);
	print_array_status("storage array (custom defaults)", param_custom_default_values);
	param_lock.unlockReader();

	// Loaded once, so that the checks and the calls below use the same table even if another one
	// is installed meanwhile.
	const param_autosave_hooks_s *hooks = autosave_hooks.load();
	const bool autosave_on = hooks != nullptr && hooks->enabled != nullptr && hooks->enabled();
	TAV_INFO("auto save: %s", autosave_on ? "on" : "off");

	if (autosave_on && hooks->last_save_time != nullptr) {
		const hrt_abstime last = hooks->last_save_time();

		// A time of zero prints no line. The current time is read after the last save time, which
		// keeps the unsigned difference from wrapping; 2500000 microseconds print as 2.500
		// seconds.
		if (last > 0) {
			const hrt_abstime now = hrt_absolute_time();
			const double ago = static_cast<double>(now - last) * 1e-6;
			TAV_INFO("last auto save: %.3f seconds ago", ago);
		}
	}

	perf_print_counter(param_export_perf_counter);
	perf_print_counter(param_find_perf);
	perf_print_counter(param_get_perf);
	perf_print_counter(param_set_perf);
}

// Services for persistence and the platform (param_internal.h).

const UT_array *param_changed_values()
{
	return param_values;
}

void param_lock_reader()
{
	param_lock.lockReader();
}

void param_unlock_reader()
{
	param_lock.unlockReader();
}

void param_lock_writer()
{
	param_lock.lockWriter();
}

void param_unlock_writer()
{
	param_lock.unlockWriter();
}

// Separate from the parameter lock: it keeps savers apart from each other without blocking reads
// or sets.
void param_lock_save()
{
	param_sem_save.take();
}

void param_unlock_save()
{
	param_sem_save.give();
}

// Clears every flag, whichever values were written, so a set made after the values were read for
// saving would lose its mark unless the caller keeps writers out.
void param_clear_all_unsaved()
{
	for (unsigned p = 0; p < PARAM_COUNT; p++) {
		params_unsaved.set(p, false);
	}
}

perf_counter_t param_export_perf()
{
	return param_export_perf_counter;
}

void param_set_notify_hook(param_notify_hook_t hook)
{
	notify_hook.store(hook);
}

// Only the pointer is kept, so the table must outlive its use here. Null turns autosave off.
void param_set_autosave_hooks(const param_autosave_hooks_s *hooks)
{
	autosave_hooks.store(hooks);
}

void param_set_shutdown_lock_hooks(param_shutdown_lock_t lock, param_shutdown_unlock_t unlock)
{
	shutdown_lock_hook.store(lock);
	shutdown_unlock_hook.store(unlock);
}

// Takes up to three locks in a fixed order: shutdown, save, then reader. While the object lives,
// other tasks can still read parameters, but sets and resets wait.
ParamSaveLock::ParamSaveLock()
{
	const param_shutdown_lock_t lock = shutdown_lock_hook.load();

	if (lock != nullptr) {
		const int ret = lock();

		if (ret == 0) {
			// Remembered only after the lock succeeded, so the destructor does not release one
			// that was refused. A refusal is logged and the save goes ahead.
			_shutdown_unlock = shutdown_unlock_hook.load();

		} else {
			TAV_ERR("tav_shutdown_lock() failed (%i)", ret);
		}
	}

	param_sem_save.take();
	param_lock.lockReader();
}

// Releases in the reverse order of the constructor, so shutdown stays held off until the other two
// locks are free.
ParamSaveLock::~ParamSaveLock()
{
	param_lock.unlockReader();
	param_sem_save.give();

	if (_shutdown_unlock != nullptr) {
		_shutdown_unlock();
	}
}
