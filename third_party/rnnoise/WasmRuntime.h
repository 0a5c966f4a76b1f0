/* What the wasm2c runtime needs from the host, shared by every build of every
 * module in the program: where traps unwind to, and linear memory behind
 * guard pages for builds without explicit bounds checks. */
#ifndef QV_THIRD_PARTY_WASM_RUNTIME_H
#define QV_THIRD_PARTY_WASM_RUNTIME_H

#include <setjmp.h>
#include <stdint.h>

#include "wasm-rt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Traps unwind (longjmp) to the innermost guarded call into a module on this
 * thread; the caller sets and restores it around each call. */
extern _Thread_local jmp_buf* qv_wasm_trap_target;

/* The runtime's trap handler: jumps to qv_wasm_trap_target, or aborts when
 * the thread is not inside a guarded call. */
void qv_wasm_rt_trap_handler(wasm_rt_trap_t code);

/* Linear memory for builds that leave out the bounds checks (the runtime's
 * own functions, with checks, serve the other builds): each memory reserves
 * every address a module can form (a 32-bit index plus a 32-bit offset) and
 * makes only its current pages accessible, so an access out of bounds is a
 * memory fault of the process. Allocation failure traps. Growing makes more
 * of the reservation accessible in place: the base (data) never moves while
 * the memory lives, which the generated code of those builds relies on (it
 * reads the base once per call). */
void qv_wasm_guarded_allocate_memory(wasm_rt_memory_t* memory, uint32_t initial_pages, uint32_t max_pages);
uint32_t qv_wasm_guarded_grow_memory(wasm_rt_memory_t* memory, uint32_t delta);
void qv_wasm_guarded_free_memory(wasm_rt_memory_t* memory);

#ifdef __cplusplus
}
#endif

#endif
