/* RNNoise, run from its WebAssembly build translated to C.
 *
 * Each QvRnnoise owns one module instance (its own linear memory, stack and
 * allocator) holding one denoiser state with the built-in model. An instance
 * is not thread-safe; separate instances may be used from separate threads.
 */
#ifndef QV_THIRD_PARTY_RNNOISE_MODULE_H
#define QV_THIRD_PARTY_RNNOISE_MODULE_H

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

#ifdef __cplusplus
}
#endif

#endif
