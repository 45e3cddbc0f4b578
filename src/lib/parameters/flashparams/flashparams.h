#pragma once

/**
 * @file flashparams.h
 *
 * The parameter set as the flash entry "parm": a BSON document in memory
 * with every changed value (integers as int32 elements, floats as doubles).
 */

#include "flashfs.h"

#include <parameters/param.h>

/**
 * Stores the changed values that pass the filter (null: all) as the flash
 * entry, unless the stored document is byte for byte the same. Takes the
 * reader lock. before_erase is called (under that lock) when a sector must
 * be erased first. 0, -1 for an encoding failure, -EFBIG for a short write,
 * or the flash store's negative error.
 */
int flash_param_save(param_filter_func filter, flashfs_before_erase_t before_erase = nullptr,
		     void *arg = nullptr);

/** Resets every value (with autosave and notification), then imports the flash entry. */
int flash_param_load();

/**
 * Imports the flash entry into the store, values marked saved, with
 * notification. 0, -1 without an entry or on a failed set, -ENODATA for
 * erased data.
 */
int flash_param_import();
