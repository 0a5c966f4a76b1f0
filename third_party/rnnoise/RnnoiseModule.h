/* RNNoise, run from its WebAssembly build translated to C.
 *
 * Each QvRnnoise owns one module instance (its own linear memory, stack and
 * allocator) holding one denoiser state with the built-in model. An instance
 * is not thread-safe; separate instances may be used from separate threads.
 *
 * The module is built twice, with the same output:
 *  - checked: an explicit bounds check on every memory access; an access out
 *    of bounds traps, and the instance reports it (see process_frame). The
 *    sanitizer builds use it.
 *  - guarded: no checks; the linear memory sits in a reservation of guard
 *    pages, so an access out of bounds is a memory fault of the process and
 *    reaches the crash handler like any other. About 0.6 of the checked
 *    build's time per frame: most of what is left is the model's long
 *    sequential float sums, which take the same time in both builds.
 * The qv_rnnoise_* functions use the one the build chose
 * (QV_RNNOISE_BOUNDS_CHECKED); both are reachable through their variant
 * tables below.
 */
#ifndef QV_THIRD_PARTY_RNNOISE_MODULE_H
#define QV_THIRD_PARTY_RNNOISE_MODULE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Samples per RNNoise frame (10 ms at 48 kHz). */
#define QV_RNNOISE_FRAME_SIZE 480

typedef struct QvRnnoise QvRnnoise;

/* Instantiates the module and creates a state with the built-in model.
 * Returns NULL when either fails (out of memory, or a trap in the module). */
QvRnnoise* qv_rnnoise_create(void);

/* Frees the state and the module instance. NULL is ignored. */
void qv_rnnoise_destroy(QvRnnoise* rn);

/* Denoises one frame of QV_RNNOISE_FRAME_SIZE samples in place (16-bit
 * value range, not scaled to [-1, 1]) and returns the voice probability.
 * Does no allocation. Returns a negative value and leaves the frame as it
 * was when the module has trapped, now or before: the instance is then
 * unusable and every later call fails the same way. */
float qv_rnnoise_process_frame(QvRnnoise* rn, float* frame);

/* One build of the module. An instance goes back to the variant that made it. */
typedef struct QvRnnoiseVariant {
  const char* name;
  QvRnnoise* (*create)(void);
  void (*destroy)(QvRnnoise* rn);
  float (*process_frame)(QvRnnoise* rn, float* frame);
  /* For tests: process_frame with `state` as the address of the denoiser
   * state in the instance's linear memory. An address past the end of that
   * memory makes the module access memory out of bounds. */
  float (*process_frame_with_state)(QvRnnoise* rn, uint32_t state, float* frame);
} QvRnnoiseVariant;

extern const QvRnnoiseVariant qv_rnnoise_checked;
extern const QvRnnoiseVariant qv_rnnoise_guarded;

#ifdef __cplusplus
}
#endif

#endif
