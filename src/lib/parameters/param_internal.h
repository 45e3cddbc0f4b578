#pragma once

/**
 * @file param_internal.h
 *
 * The store's interface to its own services: persistence (saving, export,
 * import, autosave), the parameter_update publication and the shutdown lock.
 * Modules use param.h only.
 *
 * Lock order: the shutdown lock, then param_sem_save, then the reader/writer
 * lock. Notifications are published only with none of the store's locks held.
 */

#include <stdint.h>

#include <drivers/drv_hrt.h>
#include <perf/perf_counter.h>
#include <parameters/param_types.h>

#include <utarray.h>

/** An element of the changed-value and custom-default arrays, kept sorted by param. */
struct param_wbuf_s {
	param_value_u val;
	param_t param;
};

/**
 * The changed values (UT_array of param_wbuf_s in handle order, which is name
 * order), or null before the first set and after a reset of all values. Only
 * valid while the caller holds the reader or the writer lock.
 */
const UT_array *param_changed_values();

/** The reader/writer lock of the values. Reader sections may nest; writer sections may not. */
void param_lock_reader();
void param_unlock_reader();
void param_lock_writer();
void param_unlock_writer();

/** param_sem_save: serialises saves and exports. */
void param_lock_save();
void param_unlock_save();

/** Clears the unsaved bit of every parameter (after a successful save). */
void param_clear_all_unsaved();

/** Drops every changed value; schedules an autosave only if asked; always notifies. */
void param_reset_all_internal(bool auto_save);

/** The "param: export" elapsed-time counter, timed by saves and exports. */
perf_counter_t param_export_perf();

/** Content of a parameter_update publication. */
struct param_notification_s {
	hrt_abstime timestamp;    // when the notification was made
	uint32_t instance;        // notifications before this one: 0, 1, 2, ...
	uint32_t get_count;       // events of the "param: get" counter
	uint32_t set_count;       // events of the "param: set" counter
	uint32_t find_count;      // events of the "param: find" counter
	uint32_t export_count;    // events of the "param: export" counter
	uint16_t active;          // parameters marked used
	uint16_t changed;         // parameters with a changed value
	uint16_t custom_default;  // parameters with a custom default
};

/**
 * Publishes one notification as parameter_update (advertising the topic on
 * the first call). Called in the notifying task with no store lock held.
 */
typedef void (*param_notify_hook_t)(const param_notification_s *notification);

/** Installs (or with null removes) the publication; until then notifications only count. */
void param_set_notify_hook(param_notify_hook_t hook);

/** What the store needs of the autosave. */
struct param_autosave_hooks_s {
	void (*schedule)();               // schedules a save soon; called under the writer lock
	bool (*enabled)();                // whether autosave is switched on
	hrt_abstime (*last_save_time)();  // start of the last autosave, 0 before the first
};

/**
 * Installs (or with null removes) the autosave; the structure must outlive
 * its use. Without it nothing is scheduled and the status reports autosave off.
 */
void param_set_autosave_hooks(const param_autosave_hooks_s *hooks);

/** The shutdown lock: keeps a reboot waiting while flash is written. lock returns 0 or an error. */
typedef int (*param_shutdown_lock_t)();
typedef void (*param_shutdown_unlock_t)();

/** Installs (or with nulls removes) the shutdown lock used by ParamSaveLock. */
void param_set_shutdown_lock_hooks(param_shutdown_lock_t lock, param_shutdown_unlock_t unlock);

/**
 * Held for the whole of a save or an export: takes the shutdown lock (a
 * failure is reported and the save goes on without it), param_sem_save and
 * the reader lock, and releases them in reverse order.
 */
class ParamSaveLock
{
public:
	ParamSaveLock();
	~ParamSaveLock();

	ParamSaveLock(const ParamSaveLock &) = delete;
	ParamSaveLock &operator=(const ParamSaveLock &) = delete;

private:
	param_shutdown_unlock_t _shutdown_unlock{nullptr};  // set while the shutdown lock is held
};

/** The file export behind param_export and the backup: values differing from their defaults. 0 or -1. */
int param_export_internal(int fd, bool (*filter)(param_t handle));

/** The file import behind param_import and param_load, in up to three attempts. 0 or -1. */
int param_import_internal(int fd);

/** Mode of every file the parameter layer creates. */
constexpr int PARAM_FILE_MODE = 0644;
