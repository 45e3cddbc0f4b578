#pragma once

// The scheduler's instrumentation notes. The OS calls them as tasks start,
// end and switch: a task is suspended when it stops running (it blocks or
// another one takes the processor) and resumed when it runs again. The
// firmware provides them; they run with the scheduler's state consistent and
// must not block.

struct tcb_s;

#ifdef __cplusplus
extern "C" {
#endif

void sched_note_start(struct tcb_s *tcb);
void sched_note_stop(struct tcb_s *tcb);
void sched_note_suspend(struct tcb_s *tcb);
void sched_note_resume(struct tcb_s *tcb);

#ifdef __cplusplus
}
#endif
