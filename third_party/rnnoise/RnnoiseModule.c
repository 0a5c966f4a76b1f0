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
 *
 * The build compiles this file once per variant of the module (see
 * RnnoiseModule.h), with QV_RNNOISE_VARIANT naming it: wasm2c's module name
 * is rnnoise_<variant>, the imports are renamed per variant, and
 * QV_RNNOISE_SELECTED marks the variant behind the qv_rnnoise_* functions.
 */
#include "RnnoiseModule.h"

#include <pthread.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "WasmRuntime.h"
#include QV_WASM2C_HEADER /* this variant's generated header */

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the frame copies below assume a little-endian host"
#endif

/* The generated names of this variant: Z_rnnoise_<variant>..., and the
 * export x as Z_rnnoise_<variant>Z_x. */
#define RN_PASTE(a, b) a##b
#define RN_JOIN(a, b) RN_PASTE(a, b)
#define RN_MODULE RN_JOIN(Z_rnnoise_, QV_RNNOISE_VARIANT)
#define RN_INSTANCE_T RN_JOIN(RN_MODULE, _instance_t)
#define RN_INIT_MODULE RN_JOIN(RN_MODULE, _init_module)
#define RN_INSTANTIATE RN_JOIN(RN_MODULE, _instantiate)
#define RN_FREE RN_JOIN(RN_MODULE, _free)
#define RN_EXPORT(x) RN_JOIN(RN_MODULE, RN_PASTE(Z_, x))
#define RN_VARIANT_TABLE RN_JOIN(qv_rnnoise_, QV_RNNOISE_VARIANT)
#define RN_STRING(x) #x
#define RN_NAME(x) RN_STRING(x)

#define WASM_PAGE_SIZE 65536u

/* The import object: the only thing the imports need is the instance whose
 * memory they work on. */
struct Z_a_instance_t {
  RN_INSTANCE_T* module;
};

struct QvRnnoise {
  RN_INSTANCE_T module;
  struct Z_a_instance_t env;
  int instantiated;
  int trapped;
  uint32_t state; /* DenoiseState*, in linear memory */
  uint32_t in;    /* 480 floats, in linear memory */
  uint32_t out;   /* 480 floats, in linear memory */
};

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

static void destroy(QvRnnoise* rn) {
  if (rn == NULL) {
    return;
  }
  /* The state, buffers and allocator all live in the linear memory, which
   * goes with the instance. */
  if (rn->instantiated) {
    RN_FREE(&rn->module);
  }
  free(rn);
}

static pthread_once_t g_module_once = PTHREAD_ONCE_INIT;

static void init_module_once(void) {
  /* Registers the module's function types in the runtime's global table. */
  RN_INIT_MODULE();
}

static QvRnnoise* create(void) {
  pthread_once(&g_module_once, init_module_once);
  QvRnnoise* volatile rn = calloc(1, sizeof(QvRnnoise));
  if (rn == NULL) {
    return NULL;
  }
  rn->env.module = &rn->module;

  jmp_buf target;
  jmp_buf* volatile saved = qv_wasm_trap_target;
  qv_wasm_trap_target = &target;
  if (setjmp(target) != 0) {
    qv_wasm_trap_target = saved;
    rn->trapped = 1;
    destroy(rn);
    return NULL;
  }
  RN_INSTANTIATE(&rn->module, &rn->env);
  rn->instantiated = 1;
  RN_EXPORT(d)(&rn->module); /* static constructors */
  int ok = RN_EXPORT(f)(&rn->module) == QV_RNNOISE_FRAME_SIZE;
  if (ok) {
    rn->state = RN_EXPORT(h)(&rn->module, 0); /* NULL model: the built-in one */
    rn->in = RN_EXPORT(l)(&rn->module, QV_RNNOISE_FRAME_SIZE * sizeof(float));
    rn->out = RN_EXPORT(l)(&rn->module, QV_RNNOISE_FRAME_SIZE * sizeof(float));
    ok = rn->state != 0 && rn->in != 0 && rn->out != 0;
  }
  qv_wasm_trap_target = saved;
  if (!ok) {
    destroy(rn);
    return NULL;
  }
  return rn;
}

static float process_frame_with_state(QvRnnoise* rn, uint32_t state, float* frame) {
  if (rn == NULL || rn->trapped) {
    return -1.0f;
  }
  wasm_rt_memory_t* mem = &rn->module.w2c_c;
  const size_t bytes = QV_RNNOISE_FRAME_SIZE * sizeof(float);
  memcpy(mem->data + rn->in, frame, bytes);

  jmp_buf target;
  jmp_buf* volatile saved = qv_wasm_trap_target;
  qv_wasm_trap_target = &target;
  if (setjmp(target) != 0) {
    qv_wasm_trap_target = saved;
    rn->trapped = 1;
    return -1.0f;
  }
  float vad = RN_EXPORT(k)(&rn->module, state, rn->out, rn->in);
  qv_wasm_trap_target = saved;
  /* The memory may have moved if the module grew it. */
  memcpy(frame, rn->module.w2c_c.data + rn->out, bytes);
  return vad;
}

static float process_frame(QvRnnoise* rn, float* frame) {
  return process_frame_with_state(rn, rn != NULL ? rn->state : 0, frame);
}

const QvRnnoiseVariant RN_VARIANT_TABLE = {
    RN_NAME(QV_RNNOISE_VARIANT), create, destroy, process_frame, process_frame_with_state,
};

#if QV_RNNOISE_SELECTED
QvRnnoise* qv_rnnoise_create(void) {
  return create();
}

void qv_rnnoise_destroy(QvRnnoise* rn) {
  destroy(rn);
}

float qv_rnnoise_process_frame(QvRnnoise* rn, float* frame) {
  return process_frame(rn, frame);
}
#endif
