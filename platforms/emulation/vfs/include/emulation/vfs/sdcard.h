#pragma once

// The SD card: a directory of the instance ("sdcard/") in one of the states
// absent, present, unmountable (until formatted), readonly or full, with a
// configured capacity and injectable faults.

#include <emulation/vfs/fs.h>

#include <stdint.h>
#include <string>

namespace emu
{
namespace sd
{
enum class State { Absent, Present, Unmountable, Readonly, Full };

// Parses "absent", "present [size]", "unmountable", "readonly", "full";
// sizes take K, M or G. False for anything else.
bool parse_state(const std::string &text, State *state, uint64_t *capacity);

// Sets the card up on host_dir and counts the bytes already stored there.
// 0, or -errno when the count could not be completed (logged, with where).
int configure(State state, uint64_t capacity, const std::string &host_dir);
State state();
void set_state(State state);
// Sets the capacity so that `bytes` are free.
void set_free(uint64_t bytes);
uint64_t used_bytes();

// Faults: EIO on the next n operations, the next n writes short (half),
// ENOSPC once `bytes` more have been written.
void fault_eio(int n);
void fault_short_writes(int n);
void fault_enospc_after(uint64_t bytes);
void clear_faults();

// A power cut aimed at the card: the next write (after `skip_writes` whole
// ones) stores at most `bytes` of its bytes, then the power is cut. From
// then on nothing reaches the card (every operation fails with EIO) and the
// cut hook runs: the board process ends the boot there as a reset does; a
// hook that returns (in-process tests) leaves the interrupted write's result
// as it was. The card has power again after configure() or clear_faults().
void fault_cut_after(uint64_t bytes, unsigned skip_writes = 0);
// Called after a power cut; null: none.
void set_cut_hook(void (*hook)());

// Binding the card slot (mmcsd_spislotinitialize) fails with -ENODEV while
// set; the card itself stays as it is, but no block device appears. Cleared
// by configure.
void fail_slot_binding(bool fail);
bool slot_binding_fails();

// The file system of the card, for mounting (-ENODEV absent, -EINVAL unmountable).
int open_volume(std::shared_ptr<vfs::FileSystem> *out);
// mkfatfs: empties the card (not while mounted: -EBUSY); -errno (logged,
// with where) when something could not be removed.
int format();
} // namespace sd
} // namespace emu
