/* SPDX-License-Identifier: MIT */
/* What the minimal host offers its conformance adapter beyond <velk/runtime.h>. */
#ifndef VELK_MINIMAL_H
#define VELK_MINIMAL_H

#include <velk/host_adapter.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the host's allocators have handed out and not taken back yet. Any thread. */
void velk_minimal_count_resources(struct velk_host_resources *out);

/* The stress mode: from now on every allocation and every other safepoint collects first. Before
 * velk_runtime_init, by the only thread. */
void velk_minimal_stress(void);

#ifdef __cplusplus
}
#endif

#endif
