// SPDX-License-Identifier: MIT
// Loading the threads library: a shared object opened with global scope, so that what it
// exports can be found by name and what it leaves undefined binds to this process.
//
// The library must be of this runtime's major version: the binary interface between the two
// (the layout of velk_domain_state, the hooks, the calls) changes only with it. The library
// carries its version where every shared object does, in its SONAME (libvelkthreads.so.MAJOR),
// so nothing is added to its exports; the SONAME is read from the dynamic section that the
// dynamic linker has mapped, once, when the library is loaded.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "internal.h"
#include "velk/version.h"

namespace {
std::atomic<void *> library{nullptr};

// The SONAME of the object `handle` was opened with, or null if it has none.
const char *soname_of(void *handle) {
  struct link_map *map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_ld == nullptr)
    return nullptr;
  ElfW(Addr) strtab = 0;
  ElfW(Xword) soname = 0;
  bool has_soname = false;
  for (const ElfW(Dyn) *d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_STRTAB)
      strtab = d->d_un.d_ptr;
    else if (d->d_tag == DT_SONAME) {
      soname = d->d_un.d_val;
      has_soname = true;
    }
  }
  if (!has_soname || strtab == 0)
    return nullptr;
  // glibc turns DT_STRTAB into an address where the dynamic section is writable (x86-64,
  // AArch64) and leaves it the offset from the load address where it is not (RISC-V, MIPS). An
  // offset is smaller than the load address of a shared object.
  if (strtab < map->l_addr)
    strtab += map->l_addr;
  return reinterpret_cast<const char *>(strtab + soname);
}

// The major version that a SONAME of the form NAME.so.MAJOR[.MORE] gives, or -1.
long major_of(const char *soname) {
  const char *so = nullptr;
  for (const char *p = strstr(soname, ".so."); p != nullptr; p = strstr(p + 1, ".so."))
    so = p;
  if (so == nullptr)
    return -1;
  const char *digits = so + 4;
  char *end = nullptr;
  long major = strtol(digits, &end, 10);
  if (end == digits || *digits < '0' || *digits > '9' || (*end != '\0' && *end != '.'))
    return -1;
  return major;
}

void check_version(const char *path, void *handle) {
  const char *soname = soname_of(handle);
  long major = soname == nullptr ? -1 : major_of(soname);
  if (major == VELK_VERSION_MAJOR)
    return;
  char what[512];
  if (soname == nullptr)
    snprintf(what, sizeof what, "has no SONAME, so it carries no version");
  else if (major < 0)
    snprintf(what, sizeof what, "has the SONAME %s, which carries no version", soname);
  else
    snprintf(what, sizeof what, "is a threads library of major version %ld (SONAME %s)", major,
             soname);
  velk_rt::fatal("velk_load_threads_library: %s %s; this runtime is version %s and loads threads "
                 "libraries of major version %d only (SONAME NAME.so.%d)",
                 path, what, VELK_VERSION_STRING, VELK_VERSION_MAJOR, VELK_VERSION_MAJOR);
}
} // namespace

extern "C" {

void velk_load_threads_library(const char *path) {
  void *handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr)
    velk_rt::fatal("velk_load_threads_library: cannot load %s: %s", path, dlerror());
  check_version(path, handle);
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
