// Crash capture of a board process. See crash.h.
#include <emulation/os/crash.h>

#include <emulation/os/fault_regs.h>
#include <emulation/os/host.h>
#include <emulation/os/irq_internal.h>
#include <emulation/os/kernel.h>
#include <emulation/os/stacks.h>
#include <emulation/os/tcb.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <nuttx/arch.h>
#include <nuttx/assert.h>
#include <nuttx/board.h>
#include <nuttx/irq.h>
#include <ucontext.h>
#include <unistd.h>

extern "C" {
volatile uint32_t *g_current_regs = nullptr;
const uintptr_t g_idle_topstack = 0;
}

namespace emu
{
namespace crash
{
namespace
{
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// The board's interrupt stack size; the arena scales it like a task stack.
constexpr size_t kIntStackNominal = 768;
// Room for the saved context at the top of the allocation, above the stack.
constexpr size_t kContextBytes = 256;
static_assert(XCPTCONTEXT_REGS * 4 <= kContextBytes, "the context fits above the signal stack");

struct SignalStack {
	stacks::Stack mem;
	stack_t previous{};
	uint32_t *context{nullptr};
	uintptr_t top{0};
	size_t size{0};
};

std::atomic<bool> g_enabled{false};
std::atomic<bool> g_crashing{false};
std::atomic<void (*)()> g_before_exit{nullptr};
struct sigaction g_previous[kSignalCount];

thread_local SignalStack *t_stack = nullptr;
thread_local bool t_in_crash = false;

int index_of(int sig)
{
	for (int i = 0; i < kSignalCount; i++) {
		if (kSignals[i] == sig) {
			return i;
		}
	}

	return -1;
}

const char *signal_name(int sig)
{
	switch (sig) {
	case SIGSEGV: return "SIGSEGV";

	case SIGBUS: return "SIGBUS";

	case SIGFPE: return "SIGFPE";

	case SIGILL: return "SIGILL";

	case SIGABRT: return "SIGABRT";

	default: return "signal";
	}
}

// One line on the process's error output, assembled without the C library's
// formatting (not async-signal-safe).
void say(int sig, const char *task)
{
	char line[96];
	size_t n = 0;

	for (const char *part : {"emulation: ", signal_name(sig), " in task ", task, "\n"}) {
		for (; *part != '\0' && n < sizeof(line); part++) {
			line[n++] = *part;
		}
	}

	ssize_t r = ::write(2, line, n);
	(void)r;
}

// The host registers in the slots of a saved context, cut to 32 bits:
// arguments rdi, rsi, rdx, rcx as r0-r3; rbx, rbp, r12-r15, r8, r9 as r4-r11;
// rax as r12; rsp, rip and the flags as sp, pc and xPSR; the low 64 bits of
// xmm0-xmm15 as d0-d15 (s0-s31) and MXCSR as FPSCR. Slots without a host
// counterpart (lr, BASEPRI, exception return) stay 0.
void capture(uint32_t *ctx, const void *ucv)
{
	for (int i = 0; i < XCPTCONTEXT_REGS; i++) {
		ctx[i] = 0;
	}

#if defined(__x86_64__)
	const ucontext_t *uc = static_cast<const ucontext_t *>(ucv);
	const greg_t *g = uc->uc_mcontext.gregs;
	auto w = [](greg_t v) { return (uint32_t)(uint64_t)v; };
	const int args[] = {REG_RDI, REG_RSI, REG_RDX, REG_RCX};
	const int saved[] = {REG_RBX, REG_RBP, REG_R12, REG_R13, REG_R14, REG_R15, REG_R8, REG_R9};

	for (int i = 0; i < 4; i++) {
		ctx[XCPT_REG_R0 + i] = w(g[args[i]]);
	}

	for (int i = 0; i < 8; i++) {
		ctx[XCPT_REG_R4 + i] = w(g[saved[i]]);
	}

	ctx[XCPT_REG_R12] = w(g[REG_RAX]);
	ctx[XCPT_REG_SP] = w(g[REG_RSP]);
	ctx[XCPT_REG_PC] = w(g[REG_RIP]);
	ctx[XCPT_REG_XPSR] = w(g[REG_EFL]);
	const struct _libc_fpstate *fp = uc->uc_mcontext.fpregs;

	if (fp != nullptr) {
		for (int d = 0; d < 16; d++) {
			const int slot = d < 8 ? XCPT_REG_S0 + 2 * d : XCPT_REG_S16 + 2 * (d - 8);
			ctx[slot] = fp->_xmm[d].element[0];
			ctx[slot + 1] = fp->_xmm[d].element[1];
		}

		ctx[XCPT_REG_FPSCR] = fp->mxcsr;
	}

#else
	(void)ucv;
#endif
}

// The handler that was installed before ours, or the default action.
void chain(int sig, siginfo_t *info, void *uc)
{
	const int i = index_of(sig);

	if (i >= 0) {
		const struct sigaction &p = g_previous[i];

		if ((p.sa_flags & SA_SIGINFO) != 0 && p.sa_sigaction != nullptr) {
			p.sa_sigaction(sig, info, uc);
			return;
		}

		if ((p.sa_flags & SA_SIGINFO) == 0 && p.sa_handler != SIG_DFL && p.sa_handler != SIG_IGN) {
			p.sa_handler(sig);
			return;
		}
	}

	// Delivered again once this handler returns, now with the default action.
	signal(sig, SIG_DFL);
	raise(sig);
}

void on_fault(int sig, siginfo_t *info, void *uc)
{
	SignalStack *s = t_stack;
	Tcb *t = kernel::self();

	if (s == nullptr || t == nullptr || !g_enabled.load() || t_in_crash) {
		chain(sig, info, uc);
		return;
	}

	// One crash is recorded; a thread faulting meanwhile waits for the end.
	if (g_crashing.exchange(true)) {
		for (;;) {
			pause();
		}
	}

	t_in_crash = true;
	irq::mask_out_of_line();
	capture(s->context, uc);
	fault_regs::record(sig, info);
	g_current_regs = s->context;
	say(sig, t->pub.name);
	board_crashdump(up_getsp(), &t->pub, nullptr, 0);
	finish(0x52);
}
} // namespace

void enable(void (*before_exit)())
{
	g_before_exit = before_exit;

	if (g_enabled.exchange(true)) {
		return;
	}

	struct sigaction sa {};
	sa.sa_sigaction = on_fault;
	sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
	sigemptyset(&sa.sa_mask);

	for (int sig : kSignals) {
		sigaddset(&sa.sa_mask, sig);
	}

	for (int i = 0; i < kSignalCount; i++) {
		sigaction(kSignals[i], &sa, &g_previous[i]);
	}
}

void thread_begin()
{
	if (!g_enabled.load() || t_stack != nullptr) {
		return;
	}

	SignalStack *s = new SignalStack();
	s->mem = stacks::allocate(kIntStackNominal);
	uint8_t *base = static_cast<uint8_t *>(s->mem.base);
	s->size = s->mem.size - kContextBytes;
	s->top = (uintptr_t)base + s->size;
	s->context = reinterpret_cast<uint32_t *>(base + s->size);
	stack_t ss {};
	ss.ss_sp = base;
	ss.ss_size = s->size;

	if (sigaltstack(&ss, &s->previous) != 0) {
		emu_log("emulation: no signal stack for %s", kernel::self() ? kernel::self()->pub.name : "?");
		stacks::release(s->mem);
		delete s;
		return;
	}

	t_stack = s;
}

void thread_end()
{
	SignalStack *s = t_stack;

	if (s == nullptr) {
		return;
	}

	// The signal stack that was there before (the sanitizer's own) goes back.
	t_stack = nullptr;
	sigaltstack(&s->previous, nullptr);
	stacks::release(s->mem);
	delete s;
}

bool active()
{
	return t_in_crash;
}

void finish(int status)
{
	void (*fn)() = g_before_exit.load();

	if (fn != nullptr) {
		fn();
	}

	_exit(status);
}
} // namespace crash
} // namespace emu

using namespace emu;

extern "C" {

uintptr_t up_intstack_top(void)
{
	return crash::t_stack != nullptr ? crash::t_stack->top : 0;
}

size_t up_intstack_size(void)
{
	return crash::t_stack != nullptr ? crash::t_stack->size : 0;
}

// Privileged thread mode on the main stack, no floating-point context.
uint32_t getcontrol(void)
{
	return 0;
}

void _assert(const char *filename, int linenum)
{
	tcb_s *tcb = nxsched_self();

	if (tcb == nullptr) {
		emu_fatal("emulation: assertion failed at %s:%d outside the board's tasks", filename ? filename : "?",
			  linenum);
	}

	emu_log("emulation: assertion failed at file:%s line: %d task: %s", filename ? filename : "", linenum,
		tcb->name);
	board_crashdump(up_getsp(), tcb, filename, linenum);
	up_systemreset();
	emu_fatal("emulation: the reset after a failed assertion returned");
}

} // extern "C"
