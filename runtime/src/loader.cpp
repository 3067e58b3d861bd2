// SPDX-License-Identifier: MIT
// Loading the threads library: a shared object opened with global scope, so that what it
// exports can be found by name and what it leaves undefined binds to this process.
#include <dlfcn.h>

#include <atomic>

#include "internal.h"

namespace {
std::atomic<void *> library{nullptr};
} // namespace

extern "C" {

void velk_load_threads_library(const char *path) {
  void *handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr)
    velk_rt::fatal("velk_load_threads_library: cannot load %s: %s", path, dlerror());
  library.store(handle, std::memory_order_release);
}

void *velk_find_library_symbol(const char *name) {
  void *handle = library.load(std::memory_order_acquire);
  if (handle == nullptr)
    return nullptr;
  return dlsym(handle, name);
}

velk_primitive velk_find_primitive(const char *name) {
  return reinterpret_cast<velk_primitive>(velk_find_library_symbol(name));
}

} // extern "C"
