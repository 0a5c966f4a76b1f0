#include "WasmRuntime.h"

#include <stdlib.h>
#include <sys/mman.h>

#define WASM_PAGE_SIZE 65536u
/* A 32-bit index plus a 32-bit offset stays below 8 GiB. */
#define GUARDED_RESERVATION (UINT64_C(8) << 30)

_Thread_local jmp_buf* qv_wasm_trap_target;

void qv_wasm_rt_trap_handler(wasm_rt_trap_t code) {
  (void)code;
  if (qv_wasm_trap_target != NULL) {
    longjmp(*qv_wasm_trap_target, 1);
  }
  abort(); /* a trap outside any guarded call: nothing sane to return to */
}

void qv_wasm_guarded_allocate_memory(wasm_rt_memory_t* memory, uint32_t initial_pages, uint32_t max_pages) {
  memory->data = NULL;
  memory->pages = 0;
  memory->size = 0;
  memory->max_pages = max_pages;
  /* Reserved address space only: nothing is committed until made accessible. */
  void* base = mmap(NULL, GUARDED_RESERVATION, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    wasm_rt_trap(WASM_RT_TRAP_EXHAUSTION);
  }
  memory->data = base;
  if (qv_wasm_guarded_grow_memory(memory, initial_pages) == (uint32_t)-1) {
    qv_wasm_guarded_free_memory(memory);
    wasm_rt_trap(WASM_RT_TRAP_EXHAUSTION);
  }
}

uint32_t qv_wasm_guarded_grow_memory(wasm_rt_memory_t* memory, uint32_t delta) {
  const uint32_t old_pages = memory->pages;
  const uint64_t new_pages = (uint64_t)old_pages + delta;
  /* The byte size is kept in 32 bits: 65536 pages would not fit. */
  if (new_pages > memory->max_pages || new_pages * WASM_PAGE_SIZE > UINT32_MAX) {
    return (uint32_t)-1;
  }
  if (delta > 0 && mprotect(memory->data + (uint64_t)old_pages * WASM_PAGE_SIZE, (uint64_t)delta * WASM_PAGE_SIZE,
                            PROT_READ | PROT_WRITE) != 0) {
    return (uint32_t)-1;
  }
  /* Pages made accessible for the first time read as zero. The base stays
   * where it is (see WasmRuntime.h). */
  memory->pages = (uint32_t)new_pages;
  memory->size = (uint32_t)(new_pages * WASM_PAGE_SIZE);
  return old_pages;
}

void qv_wasm_guarded_free_memory(wasm_rt_memory_t* memory) {
  if (memory->data != NULL) {
    munmap(memory->data, GUARDED_RESERVATION);
    memory->data = NULL;
  }
}
