// The scheduler's notes when the link has no firmware that keeps them.

#include <nuttx/sched_note.h>

extern "C" {
__attribute__((weak)) void sched_note_start(struct tcb_s *) {}
__attribute__((weak)) void sched_note_stop(struct tcb_s *) {}
__attribute__((weak)) void sched_note_suspend(struct tcb_s *) {}
__attribute__((weak)) void sched_note_resume(struct tcb_s *) {}
}
