// Persistence of the parameter store: saving to the flash entry with a
// backup file, BSON file export, import and verification, and the autosave
// on the low-priority kernel work queue.

#include "param.h"
#include "param_internal.h"
#include "param_translation.h"

#include <parameters/flashparams/flashparams.h>
#include <tinybson/tinybson.h>
#include <tav_platform_common/atomic.h>
#include <tav_platform_common/log.h>
#include <tav_platform_common/posix.h>
#include <tav_platform_common/shutdown.h>

#include <nuttx/clock.h>
#include <nuttx/wqueue.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/actuator_armed.h>

#include <errno.h>
#include <float.h>
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace
{

constexpr hrt_abstime AUTOSAVE_DELAY = 300000;        // after the change that asks for it
constexpr hrt_abstime AUTOSAVE_RECENT = 1700000;      // a save started this recently ...
constexpr hrt_abstime AUTOSAVE_SPACING = 2000000;     // ... delays the next to this long after it
constexpr clock_t AUTOSAVE_ARMED_RETRY_TICKS = 1000;  // while armed
constexpr int IMPORT_ATTEMPTS = 3;
constexpr useconds_t IMPORT_RETRY_DELAY_US = 10000;
constexpr unsigned EXPORT_BUFFER_SIZE = 256;
constexpr char TEMPORARY_SUFFIX[] = ".tmp";

tav::atomic<bool> autosave_scheduled{false};
tav::atomic<bool> autosave_disabled{false};           // written under the writer lock
tav::atomic<uint64_t> last_autosave_timestamp{0};     // start of the last autosave
work_s autosave_work{};

char *param_backup_file = nullptr;                    // owned copy, under param_sem_save

int negative_errno()
{
	return errno > 0 ? -errno : -EIO;
}

void autosave_worker(void *arg)
{
	(void)arg;

	// Only this worker reads it, always on the same queue.
	static uORB::Subscription armed_sub{ORB_ID(actuator_armed)};
	actuator_armed_s armed{};
	armed_sub.copy(&armed);

	if (armed.armed) {
		// Stays scheduled, tried again every second until disarmed.
		work_queue(LPWORK, &autosave_work, autosave_worker, nullptr, AUTOSAVE_ARMED_RETRY_TICKS);
		return;
	}

	param_lock_writer();
	last_autosave_timestamp.store(hrt_absolute_time());
	autosave_scheduled.store(false);
	const bool disabled = autosave_disabled.load();
	param_unlock_writer();

	if (disabled) {
		return;
	}

	const int ret = param_save_default();

	if (ret != 0) {
		TAV_ERR("param auto save failed (%i)", ret);
	}
}

// Called by the store under its writer lock: only queues the worker.
void autosave_schedule()
{
	if (autosave_scheduled.load() || autosave_disabled.load()) {
		return;
	}

	// Saves start at least AUTOSAVE_SPACING apart.
	const hrt_abstime now = hrt_absolute_time();
	const hrt_abstime last = last_autosave_timestamp.load();
	hrt_abstime delay = AUTOSAVE_DELAY;

	if (now - last < AUTOSAVE_RECENT) {
		delay = last + AUTOSAVE_SPACING - now;
	}

	autosave_scheduled.store(true);
	work_queue(LPWORK, &autosave_work, autosave_worker, nullptr, static_cast<clock_t>(USEC2TICK(delay)));
}

bool autosave_enabled()
{
	return !autosave_disabled.load();
}

hrt_abstime autosave_last_time()
{
	return last_autosave_timestamp.load();
}

const param_autosave_hooks_s autosave_hooks{autosave_schedule, autosave_enabled, autosave_last_time};

void shutdown_unlock()
{
	tav_shutdown_unlock();
}

// The temporary file of a backup (to be freed), or null when out of memory.
// Beside the backup, so that the rename stays within its file system.
char *temporary_name(const char *name)
{
	const size_t length = strlen(name) + sizeof(TEMPORARY_SUFFIX);
	char *temporary = static_cast<char *>(malloc(length));

	if (temporary != nullptr) {
		snprintf(temporary, length, "%s%s", name, TEMPORARY_SUFFIX);
	}

	return temporary;
}

// Removes the temporary file of a backup whose write a power cut ended. The
// caller holds the save lock, so no write of it is under way.
void remove_stale_temporary(const char *name)
{
	char *temporary = name != nullptr ? temporary_name(name) : nullptr;
	struct stat st;

	if (temporary != nullptr && tav_stat(temporary, &st) == 0) {
		TAV_WARN("removing %s, left by an interrupted backup", temporary);
		tav_unlink(temporary);
	}

	free(temporary);
}

// Writes the set to the temporary file, syncs and checks it, then renames it
// over the backup. 0, 1 when the temporary file cannot be created, or a
// negative error (reported; the temporary file is removed).
int write_backup_via(const char *name, const char *temporary)
{
	const int fd = tav_open(temporary, O_WRONLY | O_CREAT | O_TRUNC, PARAM_FILE_MODE);

	if (fd < 0) {
		return 1;
	}

	int result = param_export_internal(fd, nullptr);

	if (result == 0 && tav_fsync(fd) != 0) {
		result = negative_errno();
	}

	if (tav_close(fd) != 0 && result == 0) {
		result = negative_errno();
	}

	if (result == 0) {
		const int check = tav_open(temporary, O_RDONLY);

		if (check < 0) {
			result = negative_errno();

		} else {
			// A mismatch is reported by the check itself.
			const int verified = param_verify(check);
			tav_close(check);

			if (verified != 0) {
				tav_unlink(temporary);
				return verified;
			}
		}
	}

	if (result == 0 && tav_rename(temporary, name) != 0) {
		result = negative_errno();

		// A file system that does not replace on rename.
		if (result == -EEXIST && tav_unlink(name) == 0) {
			result = tav_rename(temporary, name) == 0 ? 0 : negative_errno();
		}
	}

	if (result != 0) {
		TAV_ERR("backup parameter export to %s failed (%d)", name, result);
		tav_unlink(temporary);
	}

	return result;
}

// Writes the backup file: a temporary file beside it, synced, checked, then
// renamed over the old one, so an interrupted write keeps the last good
// backup. The caller holds the save lock. 0 written, 1 skipped (none
// selected, or it cannot be created), or a negative error (reported).
int write_backup()
{
	const char *name = param_backup_file;

	if (name == nullptr) {
		return 1;
	}

	char *temporary = temporary_name(name);

	if (temporary == nullptr) {
		TAV_ERR("backup parameter export to %s failed (%d)", name, -ENOMEM);
		return -ENOMEM;
	}

	const int result = write_backup_via(name, temporary);
	free(temporary);
	return result;
}

struct EraseBackup {
	bool written;
};

// The sector holding the only valid entry is about to be erased: the new
// set goes to the backup file first, so that a power cut before the new
// entry is written leaves the backup to import.
void backup_before_erase(void *arg)
{
	EraseBackup *backup = static_cast<EraseBackup *>(arg);
	backup->written = write_backup() == 0;

	if (!backup->written) {
		TAV_WARN("erasing the parameter sector without a backup");
	}
}

int import_callback(bson_decoder_t decoder, bson_node_t node)
{
	(void)decoder;

	if (node->type == BSON_EOO) {
		return 0;
	}

	param_modify_on_import(node);
	const param_t param = param_find_no_notification(node->name);

	if (param == PARAM_INVALID) {
		TAV_WARN("ignoring unrecognised parameter '%s'", node->name);
		return 1;
	}

	const param_type_t type = param_type(param);

	if (node->type == BSON_DOUBLE && type == PARAM_TYPE_FLOAT) {
		// A value the float cannot hold would fail every later verification.
		float value = 0.f;

		if (param_float_from_double(node->d, &value)) {
			param_set_external(param, &value, true, true);

		} else {
			TAV_WARN("ignoring %s: %g is out of range", node->name, node->d);
		}

	} else if (node->type == BSON_INT32 && type == PARAM_TYPE_INT32) {
		const int32_t value = node->i;
		param_set_external(param, &value, true, true);

	} else if (node->type == BSON_DOUBLE || node->type == BSON_INT32) {
		TAV_WARN("unexpected type for %s", node->name);

	} else {
		TAV_ERR("import: unrecognised node type for '%s'", node->name);
	}

	return 1;
}

int verify_callback(bson_decoder_t decoder, bson_node_t node)
{
	(void)decoder;

	if (node->type == BSON_EOO) {
		return 0;
	}

	const param_t param = param_find_no_notification(node->name);

	if (param == PARAM_INVALID) {
		TAV_ERR("verify: invalid parameter '%s'", node->name);
		return -1;
	}

	const param_type_t type = param_type(param);

	if (node->type == BSON_DOUBLE) {
		if (type != PARAM_TYPE_FLOAT) {
			TAV_ERR("verify: invalid param type %d for '%s' (BSON_DOUBLE)", type, node->name);
			return -1;
		}

		float current = 0.f;

		if (param_get(param, &current) != 0) {
			return -1;
		}

		// Bit for bit, so that the file restores exactly this value: a float
		// comparison never matches a NaN and takes -0 for 0.
		const float stored = static_cast<float>(node->d);

		if (memcmp(&stored, &current, sizeof(stored)) != 0) {
			TAV_ERR("verify: '%s' invalid BSON value %.3f (expected %.3f)", node->name, node->d,
				static_cast<double>(current));
			return -1;
		}

		return 1;
	}

	if (node->type == BSON_INT32) {
		if (type != PARAM_TYPE_INT32) {
			TAV_ERR("verify: invalid param type %d for '%s' (BSON_INT32)", type, node->name);
			return -1;
		}

		int32_t current = 0;

		if (param_get(param, &current) != 0) {
			return -1;
		}

		if (node->i != current) {
			TAV_ERR("verify: '%s' invalid BSON value %" PRId32 "(expected %" PRId32 ")", node->name, node->i, current);
			return -1;
		}

		return 1;
	}

	TAV_ERR("verify: '%s' invalid node type %d", node->name, node->type);
	return -1;
}

} // namespace

void param_persistence_init()
{
	param_set_shutdown_lock_hooks(tav_shutdown_lock, shutdown_unlock);
	param_set_autosave_hooks(&autosave_hooks);
}

int param_save_default()
{
	ParamSaveLock lock;
	perf_begin(param_export_perf());

	EraseBackup backup{false};
	int result = flash_param_save(nullptr, backup_before_erase, &backup);

	if (result != 0) {
		TAV_ERR("param export failed (%d)", result);

	} else {
		// The values are in flash; a backup that failed (and was reported)
		// still fails the save, since the old backup no longer matches them.
		param_clear_all_unsaved();

		if (!backup.written) {
			const int written = write_backup();

			if (written < 0) {
				result = written;
			}
		}
	}

	perf_end(param_export_perf());
	return result;
}

int param_load_default()
{
	return flash_param_load();
}

int param_export(const char *filename, param_filter_func filter)
{
	if (filename == nullptr) {
		return -EINVAL;
	}

	ParamSaveLock lock;
	const int fd = tav_open(filename, O_RDWR | O_CREAT, PARAM_FILE_MODE);

	if (fd < 0) {
		return negative_errno();
	}

	perf_begin(param_export_perf());
	const int result = param_export_internal(fd, filter);
	perf_end(param_export_perf());
	tav_close(fd);
	return result;
}

int param_export_internal(int fd, bool (*filter)(param_t handle))
{
	if (tav_lseek(fd, 0, SEEK_SET) != 0) {
		TAV_ERR("export seek failed %d", errno);
		return -1;
	}

	uint8_t buffer[EXPORT_BUFFER_SIZE];
	bson_encoder_s encoder{};

	if (bson_encoder_init_buf_file(&encoder, fd, buffer, sizeof(buffer)) != 0) {
		return -1;
	}

	int result = 0;
	param_lock_reader();
	const UT_array *values = param_changed_values();

	if (values != nullptr) {
		for (const param_wbuf_s *s = static_cast<const param_wbuf_s *>(utarray_front(values)); s != nullptr;
		     s = static_cast<const param_wbuf_s *>(utarray_next(values, s))) {
			if ((filter != nullptr && !filter(s->param)) || param_value_is_default(s->param)) {
				continue;
			}

			const char *name = param_name(s->param);
			const param_type_t type = param_type(s->param);
			int r = 0;

			if (type == PARAM_TYPE_INT32) {
				r = bson_encoder_append_int32(&encoder, name, s->val.i);

			} else if (type == PARAM_TYPE_FLOAT) {
				r = bson_encoder_append_double(&encoder, name, static_cast<double>(s->val.f));

			} else {
				TAV_ERR("%s unrecognized parameter type %d, skipping export", name, type);
				continue;
			}

			if (r != 0) {
				TAV_ERR("BSON append failed for '%s'", name);
				result = -1;
				break;
			}
		}
	}

	param_unlock_reader();

	if (result == 0 && bson_encoder_fini(&encoder) != 0) {
		TAV_ERR("BSON encoder finalize failed");
		result = -1;
	}

	return result;
}

int param_import_internal(int fd)
{
	for (int attempt = 1; attempt <= IMPORT_ATTEMPTS; attempt++) {
		bson_decoder_s decoder{};

		if (bson_decoder_init_file(&decoder, fd, import_callback) != 0) {
			TAV_ERR("param import bson decoder init failed (attempt %d)", attempt);

		} else {
			int result;

			do {
				result = bson_decoder_next(&decoder);
			} while (result > 0);

			if (result == 0) {
				if (decoder.total_document_size == decoder.total_decoded_size) {
					TAV_INFO("BSON document size %" PRId32 " bytes, decoded %" PRId32 " bytes (INT32:%u, FLOAT:%u)",
						 decoder.total_document_size, decoder.total_decoded_size,
						 static_cast<unsigned>(decoder.count_node_int32),
						 static_cast<unsigned>(decoder.count_node_double));
					return 0;
				}

				TAV_ERR("BSON document size (%" PRId32 ") doesn't match bytes decoded (%" PRId32 ")",
					decoder.total_document_size, decoder.total_decoded_size);

			} else if (result == -ENODATA) {
				// Erased storage holds no parameters: no failure.
				if (attempt == IMPORT_ATTEMPTS) {
					return 0;
				}

			} else {
				TAV_ERR("param import failed (%d) attempt %d", result, attempt);
			}
		}

		if (attempt < IMPORT_ATTEMPTS) {
			if (tav_lseek(fd, 0, SEEK_SET) != 0) {
				TAV_ERR("import lseek failed (%d)", errno);
			}

			usleep(IMPORT_RETRY_DELAY_US);
		}
	}

	return -1;
}

int param_import(int fd)
{
	return fd < 0 ? flash_param_import() : param_import_internal(fd);
}

int param_load(int fd)
{
	if (fd < 0) {
		return flash_param_load();
	}

	param_reset_all_internal(false);
	return param_import_internal(fd);
}

int param_verify(int fd)
{
	if (fd < 0) {
		return -1;
	}

	if (tav_lseek(fd, 0, SEEK_SET) != 0) {
		TAV_ERR("verify: seek failed");
		return -1;
	}

	bson_decoder_s decoder{};
	int result = bson_decoder_init_file(&decoder, fd, verify_callback);

	if (result == 0) {
		do {
			result = bson_decoder_next(&decoder);
		} while (result > 0);
	}

	if (result == -ENODATA) {
		TAV_ERR("verify: no BSON data");
		return -1;
	}

	if (result != 0) {
		TAV_ERR("verify: failed (%d)", result);
		return -1;
	}

	if (decoder.total_document_size != decoder.total_decoded_size) {
		TAV_ERR("BSON document size (%" PRId32 ") doesn't match bytes decoded (%" PRId32 ")",
			decoder.total_document_size, decoder.total_decoded_size);
		return -1;
	}

	return 0;
}

int param_set_backup_file(const char *filename)
{
	char *copy = (filename != nullptr) ? strdup(filename) : nullptr;

	// The autosave may be writing the old one: exchanged under the save lock.
	param_lock_save();
	char *old = param_backup_file;
	param_backup_file = copy;
	remove_stale_temporary(copy);
	param_unlock_save();

	free(old);
	return 0;
}

const char *param_get_backup_file()
{
	return param_backup_file;
}

int param_set_default_file(const char *filename)
{
	param_lock_save();
	const bool same = filename != nullptr && param_backup_file != nullptr && strcmp(filename, param_backup_file) == 0;
	param_unlock_save();

	if (same) {
		TAV_ERR("default file can't be the same as the backup file %s", filename);
		return -1;
	}

	return 0;
}

const char *param_get_default_file()
{
	return nullptr;
}

void param_control_autosave(bool enable)
{
	param_lock_writer();

	if (!enable && autosave_scheduled.load()) {
		work_cancel(LPWORK, &autosave_work);
		autosave_scheduled.store(false);
	}

	autosave_disabled.store(!enable);
	param_unlock_writer();
}
