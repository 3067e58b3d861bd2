/* SPDX-License-Identifier: MIT */
/* Compiled with the parent project's flags: -Wall warns here, and must not fail the build. */
int parent_unused_variable(void);
int parent_unused_variable(void) {
  int unused;
  return 0;
}
