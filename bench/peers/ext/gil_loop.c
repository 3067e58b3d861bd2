/* SPDX-License-Identifier: MIT */
/* CPython's GIL released and taken back N times in a loop in C, with nothing in between: the
 * pair that CPython's own blocking calls make around a system call (Py_BEGIN_ALLOW_THREADS,
 * Py_END_ALLOW_THREADS: PyEval_SaveThread and PyEval_RestoreThread), timed inside the loop.
 * bench/peers/cpython.py imports it; bench/peers/driver.py builds it against the headers of the
 * interpreter that runs it.
 *
 *   velk_gil_loop.release_reacquire(n) -> ns per pair (float)
 *
 * The loop is velk_peer_measured, a function of its own, so that callgrind can count it alone
 * (--toggle-collect=velk_peer_measured). */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <time.h>

static double now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

__attribute__((noinline)) void velk_peer_measured(long n) {
  for (long i = 0; i < n; ++i) {
    // What Py_BEGIN_ALLOW_THREADS and Py_END_ALLOW_THREADS expand to, with nothing in between.
    PyThreadState *saved = PyEval_SaveThread();
    PyEval_RestoreThread(saved);
  }
}

static PyObject *release_reacquire(PyObject *self, PyObject *arg) {
  (void)self;
  long n = PyLong_AsLong(arg);
  if (n <= 0) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_ValueError, "release_reacquire: n must be positive");
    return NULL;
  }
  double t0 = now_ns();
  velk_peer_measured(n);
  return PyFloat_FromDouble((now_ns() - t0) / (double)n);
}

static PyMethodDef methods[] = {
    {"release_reacquire", release_reacquire, METH_O,
     "Releases and re-acquires the GIL n times; returns the ns per pair."},
    {NULL, NULL, 0, NULL}};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "velk_gil_loop", NULL, -1, methods, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_velk_gil_loop(void) {
  return PyModule_Create(&module);
}
