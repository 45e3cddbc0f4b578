// The parameter set in the flash entry "parm".

#include "flashparams.h"

#include <parameters/param_internal.h>
#include <parameters/param_translation.h>
#include <tinybson/tinybson.h>
#include <tav_platform_common/log.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Appends the changed values to a memory document; 0 or -1.
int encode_changed(bson_encoder_s &encoder, param_filter_func filter)
{
	const UT_array *values = param_changed_values();

	// No array means no value was ever changed. The save still succeeds and yields a document
	// without elements.
	if (values == nullptr) {
		return 0;
	}

	for (const param_wbuf_s *s = static_cast<const param_wbuf_s *>(utarray_front(values)); s != nullptr;
	     s = static_cast<const param_wbuf_s *>(utarray_next(values, s))) {
		if (filter != nullptr && !filter(s->param)) {
			continue;
		}

		const char *name = param_name(s->param);
		int r = -1;

		switch (param_type(s->param)) {
		case PARAM_TYPE_INT32:
			r = bson_encoder_append_int32(&encoder, name, s->val.i);
			break;

		case PARAM_TYPE_FLOAT:
			// Every float fits a double exactly, so the cast back in import_callback restores the
			// same value.
			r = bson_encoder_append_double(&encoder, name, static_cast<double>(s->val.f));
			break;

		// A type without a case leaves r at -1, which fails the whole save instead of dropping the
		// value silently.
		default:
			break;
		}

		if (r != 0) {
			return -1;
		}
	}

	return 0;
}

// Returns 1 to go on, 0 at the end of the document and -1 when a value cannot be set.
// flash_param_import loops as long as the result is positive.
int import_callback(bson_decoder_t decoder, bson_node_t node)
{
	(void)decoder;

	if (node->type == BSON_EOO) {
		return 0;
	}

	// Has to run before the lookup: the name and the type are read from the node only afterwards,
	// so a translated node is matched in its new form.
	param_modify_on_import(node);
	const param_t param = param_find_no_notification(node->name);

	// An unknown name is skipped, so one stale entry does not stop the rest from loading.
	if (param == PARAM_INVALID) {
		return 1;
	}

	const param_type_t type = param_type(param);

	if (node->type == BSON_DOUBLE && type == PARAM_TYPE_FLOAT) {
		const float value = static_cast<float>(node->d);
		return param_set_external(param, &value, true, true) == 0 ? 1 : -1;
	}

	if (node->type == BSON_INT32 && type == PARAM_TYPE_INT32) {
		const int32_t value = node->i;
		return param_set_external(param, &value, true, true) == 0 ? 1 : -1;
	}

	// A known parameter stored with the other numeric type keeps its present value, and the import
	// goes on.
	if (node->type == BSON_DOUBLE || node->type == BSON_INT32) {
		TAV_WARN("unexpected type for %s", node->name);

	} else {
		TAV_ERR("%s unrecognised node type %d", node->name, node->type);
	}

	return 1;
}

} // namespace

int flash_param_save(param_filter_func filter, flashfs_before_erase_t before_erase, void *arg)
{
	bson_encoder_s encoder{};

	if (bson_encoder_init_buf(&encoder, nullptr, 0) != 0) {
		return -1;
	}

	// Held until the flash write is over, so encoding, comparison and write all happen under one
	// lock.
	param_lock_reader();
	int result = encode_changed(encoder, filter);

	if (result == 0 && bson_encoder_fini(&encoder) != 0) {
		result = -1;
	}

	// Fetched even after a failure, because the free() at the end has to release it on every path.
	uint8_t *document = static_cast<uint8_t *>(bson_encoder_buf_data(&encoder));
	const int size = bson_encoder_buf_size(&encoder);

	if (result == 0 && size < 0) {
		result = -1;
	}

	if (result == 0) {
		// A copy of the size, since the allocation may replace n with the capacity of a static
		// buffer. The write below needs the document's own length.
		size_t n = static_cast<size_t>(size);
		uint8_t *buffer = nullptr;
		result = parameter_flashfs_alloc(parameters_token, &buffer, &n);

		if (result == 0) {
			uint8_t *current = nullptr;
			size_t current_size = 0;

			// size is not negative here, so an error code from the read can't match it, and memcmp
			// runs only on two blocks of equal length.
			if (parameter_flashfs_read(parameters_token, &current, &current_size) == size
			    && memcmp(current, document, current_size) == 0) {
				// Already stored: nothing to write.

			} else {
				memcpy(buffer, document, static_cast<size_t>(size));
				const int written = parameter_flashfs_write(parameters_token, buffer, static_cast<size_t>(size),
						    before_erase, arg);

				if (written != size) {
					result = written < 0 ? written : -EFBIG;
				}
			}

			parameter_flashfs_free();
		}
	}

	param_unlock_reader();
	free(document);
	return result;
}

int flash_param_load()
{
	// Parameters that the document does not name would otherwise keep their current values.
	param_reset_all();
	return flash_param_import();
}

int flash_param_import()
{
	// The entry is copied under param_sem_save, so that no save erases it meanwhile.
	uint8_t *stored = nullptr;
	size_t size = 0;
	uint8_t *copy = nullptr;

	param_lock_save();
	const int found = parameter_flashfs_read(parameters_token, &stored, &size);

	// An entry of length 0 is treated like a missing one: copy stays null and the import returns
	// -1.
	if (found > 0) {
		copy = static_cast<uint8_t *>(malloc(size));

		if (copy != nullptr) {
			memcpy(copy, stored, size);
		}
	}

	// Decoding works on the copy, so the lock need not be held while values are set and notified.
	param_unlock_save();

	if (copy == nullptr) {
		return -1;
	}

	bson_decoder_s decoder{};
	int result = bson_decoder_init_buf(&decoder, copy, static_cast<unsigned>(size), import_callback);

	if (result == 0) {
		// A negative result ends the loop early; values set before it stay set.
		do {
			result = bson_decoder_next(&decoder);
		} while (result > 0);
	}

	free(copy);
	return result;
}
