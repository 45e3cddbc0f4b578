#pragma once

/**
 * @file param_translation.h
 *
 * Migration of parameters whose names or units changed, so that documents
 * written by older configurations still load.
 */

#include <tinybson/tinybson.h>

/**
 * Renames (and where needed converts) an imported element of a renamed
 * parameter in place, with an information line; at most one rule applies.
 * Called for every element before its name is looked up. Returns whether
 * the element was changed.
 */
bool param_modify_on_import(bson_node_t node);
