/* SPDX-License-Identifier: MIT */
/* The interface of the system-threads library as native code sees it.
 *
 * The runtime finds the primitives by name in the loaded library; native code
 * that links against the library (or finds these names with dlsym) may call
 * the native API below.
 */
#ifndef VELK_THREADS_H
#define VELK_THREADS_H

#include <pthread.h>

#include "values.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Primitives for managed code: each takes and returns a value. */
value velk_thread_initialize(value unit);
value velk_thread_self(value unit);
value velk_thread_id(value descriptor);
value velk_thread_new(value closure);
value velk_thread_join(value descriptor);
value velk_thread_yield(value unit);
value velk_thread_cleanup(value unit);
value velk_thread_uncaught_exception(value exn);
value velk_set_current_thread_name(value name);

/* Native API. */
struct velk_thread_struct;
/* Gives a thread the runtime did not create a record in domain 0: 1 when registered now,
 * 0 otherwise. On 1 the thread is inside a blocking section. */
int velk_c_thread_register(void);
/* Called from inside a blocking section of a registered thread: 1 when unregistered. */
int velk_c_thread_unregister(void);
void velk_thread_free_info(struct velk_thread_struct *th);
void velk_thread_interrupt_hook(void);
/* The current-thread key: each OS thread's record, or null. */
extern pthread_key_t velk_thread_key;

#ifdef __cplusplus
}
#endif

#endif
