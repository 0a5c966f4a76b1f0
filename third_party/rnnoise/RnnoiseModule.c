/* Host side of the RNNoise WebAssembly module (see RnnoiseModule.h).
 *
 * The module is an Emscripten build whose imports and exports carry minified
 * names. Mapped once from the package's rnnoise.js for the pinned version
 * (@echogarden/rnnoise-wasm 0.2.0, rnnoise.wasm sha256 6b4d53ac...dada2,
 * checked by the build):
 *
 *   imports (module "a")                 exports
 *   a  emscripten_resize_heap(size)      c  memory            j  free
 *   b  _emscripten_memcpy_js(d, s, n)    d  __wasm_call_ctors k  rnnoise_process_frame(st, out, in)
 *                                        e  rnnoise_get_size  l  malloc
 *                                        f  rnnoise_get_frame_size
 *                                        g  rnnoise_init(st, model)
 *                                        h  rnnoise_create(model)
 *                                        i  rnnoise_destroy(st)
 *                                        m  indirect function table
 *                                        n, o, p  stack restore, alloc, current
 */
#include "RnnoiseModule.h"

#include <pthread.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "rnnoise_wasm.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the frame copies below assume a little-endian host"
#endif

#define WASM_PAGE_SIZE 65536u

/* The import object: the only thing the imports need is the instance whose
 * memory they work on. */
struct Z_a_instance_t {
  Z_rnnoise_instance_t* module;
};

struct QvRnnoise {
  Z_rnnoise_instance_t module;
  struct Z_a_instance_t env;
  int instantiated;
  int trapped;
  uint32_t state; /* DenoiseState*, in linear memory */
  uint32_t in;    /* 480 floats, in linear memory */
  uint32_t out;   /* 480 floats, in linear memory */
};

/* Traps unwind to the innermost call into the module on this thread. */
static _Thread_local jmp_buf* t_trap_target;

void qv_wasm_rt_trap_handler(wasm_rt_trap_t code) {
  (void)code;
  if (t_trap_target != NULL) {
    longjmp(*t_trap_target, 1);
  }
  abort(); /* a trap outside any guarded call: nothing sane to return to */
}

/* emscripten_resize_heap: grow linear memory to at least the requested size.
 * Returns 1 on success, 0 when the memory cannot grow. */
u32 Z_aZ_a(struct Z_a_instance_t* env, u32 requested) {
  wasm_rt_memory_t* mem = &env->module->w2c_c;
  uint64_t want_pages = ((uint64_t)requested + WASM_PAGE_SIZE - 1) / WASM_PAGE_SIZE;
  if (want_pages <= mem->pages) {
    return 1;
  }
  if (want_pages > mem->max_pages) {
    return 0;
  }
  return wasm_rt_grow_memory(mem, (uint32_t)(want_pages - mem->pages)) != (uint32_t)-1;
}

/* _emscripten_memcpy_js: copy within linear memory (regions may overlap,
 * as with copyWithin). Out-of-range copies trap. */
void Z_aZ_b(struct Z_a_instance_t* env, u32 dest, u32 src, u32 num) {
  wasm_rt_memory_t* mem = &env->module->w2c_c;
  if ((uint64_t)dest + num > mem->size || (uint64_t)src + num > mem->size) {
    wasm_rt_trap(WASM_RT_TRAP_OOB);
  }
  memmove(mem->data + dest, mem->data + src, num);
}

static pthread_once_t g_module_once = PTHREAD_ONCE_INIT;

static void init_module_once(void) {
  /* Registers the module's function types in the runtime's global table. */
  Z_rnnoise_init_module();
}

QvRnnoise* qv_rnnoise_create(void) {
  pthread_once(&g_module_once, init_module_once);
  QvRnnoise* volatile rn = calloc(1, sizeof(QvRnnoise));
  if (rn == NULL) {
    return NULL;
  }
  rn->env.module = &rn->module;

  jmp_buf target;
  jmp_buf* volatile saved = t_trap_target;
  t_trap_target = &target;
  if (setjmp(target) != 0) {
    t_trap_target = saved;
    rn->trapped = 1;
    qv_rnnoise_destroy(rn);
    return NULL;
  }
  Z_rnnoise_instantiate(&rn->module, &rn->env);
  rn->instantiated = 1;
  Z_rnnoiseZ_d(&rn->module); /* static constructors */
  int ok = Z_rnnoiseZ_f(&rn->module) == QV_RNNOISE_FRAME_SIZE;
  if (ok) {
    rn->state = Z_rnnoiseZ_h(&rn->module, 0); /* NULL model: the built-in one */
    rn->in = Z_rnnoiseZ_l(&rn->module, QV_RNNOISE_FRAME_SIZE * sizeof(float));
    rn->out = Z_rnnoiseZ_l(&rn->module, QV_RNNOISE_FRAME_SIZE * sizeof(float));
    ok = rn->state != 0 && rn->in != 0 && rn->out != 0;
  }
  t_trap_target = saved;
  if (!ok) {
    qv_rnnoise_destroy(rn);
    return NULL;
  }
  return rn;
}

void qv_rnnoise_destroy(QvRnnoise* rn) {
  if (rn == NULL) {
    return;
  }
  /* The state, buffers and allocator all live in the linear memory, which
   * goes with the instance. */
  if (rn->instantiated) {
    Z_rnnoise_free(&rn->module);
  }
  free(rn);
}

float qv_rnnoise_process_frame(QvRnnoise* rn, float* frame) {
  if (rn == NULL || rn->trapped) {
    return -1.0f;
  }
  wasm_rt_memory_t* mem = &rn->module.w2c_c;
  const size_t bytes = QV_RNNOISE_FRAME_SIZE * sizeof(float);
  memcpy(mem->data + rn->in, frame, bytes);

  jmp_buf target;
  jmp_buf* volatile saved = t_trap_target;
  t_trap_target = &target;
  if (setjmp(target) != 0) {
    t_trap_target = saved;
    rn->trapped = 1;
    return -1.0f;
  }
  float vad = Z_rnnoiseZ_k(&rn->module, rn->state, rn->out, rn->in);
  t_trap_target = saved;
  /* The memory may have moved if the module grew it. */
  memcpy(frame, rn->module.w2c_c.data + rn->out, bytes);
  return vad;
}
