// SPDX-License-Identifier: MIT
// Loading the threads library: a shared object opened with global scope, so that what it
// exports can be found by name and what it leaves undefined binds to this process.
//
// The library must be of this runtime's major version: the binary interface between the two
// (the layout of velk_domain_state, the hooks, the calls) changes only with it. The library
// carries its version where every shared object does, in its SONAME (libvelkthreads.so.MAJOR),
// so nothing is added to its exports. And it must be a threads library: it defines
// velk_thread_initialize, the primitive that brings it up.
//
// Both are read from the file before it is loaded, since loading runs code of the object (its
// constructors) and binds its references to this runtime: a refused object must not have run,
// and one of another major version that needs a symbol this runtime lacks must be refused for
// its version, not fail on the missing symbol. The SONAME and the symbol come from the object's
// dynamic section and its dynamic symbol table, found through that section as the dynamic linker
// finds them (program headers, not section headers, which a stripped object may lack): the
// table that the dynamic linker would look velk_thread_initialize up in, so it always tells, and
// no trial load is needed. The file is untrusted input: every offset, size and count is checked
// against the file's size before it is used, and a file that is not a shared object of this
// machine's kind, or is truncated or malformed, is refused with a message that says so.
//
// A path with a slash is the file. A bare file name is looked for where the dynamic linker would
// look for it from here (the directories of RTLD_DI_SERINFO: LD_LIBRARY_PATH, the runtime's run
// path, the system's directories; then the system's library cache), and the file found is the
// one checked and loaded, by its full path.
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "internal.h"
#include "velk/version.h"

namespace {
std::atomic<void *> library{nullptr};

constexpr unsigned char native_class = __ELF_NATIVE_CLASS == 64 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char native_data =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// A file mapped read-only, whole; unmapped at the end of the scope.
class MappedFile {
public:
  // Empty, with `error` set, if the file cannot be opened or mapped.
  explicit MappedFile(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error_ = errno;
      return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      error_ = errno;
    } else if (!S_ISREG(st.st_mode)) {
      error_ = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else if (st.st_size > 0) {
      void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        error_ = errno;
      } else {
        data_ = static_cast<const unsigned char *>(p);
        size_ = static_cast<size_t>(st.st_size);
      }
    }
    close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr)
      munmap(const_cast<unsigned char *>(data_), size_);
  }
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;

  int error() const { return error_; }
  size_t size() const { return size_; }
  // Copies the `T` at `offset` into `out`: false if it does not lie wholly in the file. A copy,
  // not a pointer: the file says where things are, and may say an unaligned place.
  template <class T> bool read(uint64_t offset, T *out) const {
    if (offset > size_ || size_ - offset < sizeof(T))
      return false;
    memcpy(out, data_ + offset, sizeof(T));
    return true;
  }
  // The NUL-terminated string at `offset`, within `limit` bytes and the file; null otherwise.
  const char *string(uint64_t offset, uint64_t limit) const {
    if (offset >= size_)
      return nullptr;
    uint64_t room = size_ - offset < limit ? size_ - offset : limit;
    const void *nul = memchr(data_ + offset, '\0', room);
    return nul == nullptr ? nullptr : reinterpret_cast<const char *>(data_ + offset);
  }

private:
  const unsigned char *data_ = nullptr;
  size_t size_ = 0;
  int error_ = 0;
};

// What the dynamic section of an object tells, read from its file.
struct DynamicInfo {
  const char *soname = nullptr; // null if it has none
  bool defines_initialize = false;
};

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);
using Dyn = ElfW(Dyn);
using Sym = ElfW(Sym);

// The reader of one object's file; `refusal` says what is wrong once a step returns false.
class ObjectReader {
public:
  explicit ObjectReader(const MappedFile &file) : file_(file) {}

  const char *refusal() const { return refusal_; }

  bool read(DynamicInfo *info) {
    Ehdr eh;
    if (!file_.read(0, &eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
      return refuse("it is not an ELF object");
    if (eh.e_ident[EI_CLASS] != native_class || eh.e_ident[EI_DATA] != native_data)
      return refuse("it is an ELF object of another class or byte order than this runtime");
    if (eh.e_type != ET_DYN)
      return refuse("it is not a shared object");
    if (eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0)
      return refuse("it is malformed (its program header table)");
    std::vector<Phdr> phdrs(eh.e_phnum);
    const Phdr *dynamic = nullptr;
    for (size_t i = 0; i < phdrs.size(); ++i) {
      if (!file_.read(eh.e_phoff + i * sizeof(Phdr), &phdrs[i]))
        return refuse("it is truncated (its program headers lie past its end)");
      // The dynamic linker maps a segment without looking at the file's size, and a page past
      // the end faults when it is first touched (SIGBUS, in the relocations): refused here.
      if (phdrs[i].p_type == PT_LOAD) {
        if (phdrs[i].p_offset > file_.size() ||
            file_.size() - phdrs[i].p_offset < phdrs[i].p_filesz)
          return refuse("it is truncated (a segment it loads lies past its end)");
        loads_.push_back(phdrs[i]);
      } else if (phdrs[i].p_type == PT_DYNAMIC)
        dynamic = &phdrs[i];
    }
    if (dynamic == nullptr)
      return refuse("it has no dynamic section");
    return read_dynamic(*dynamic, info);
  }

private:
  bool refuse(const char *why) {
    refusal_ = why;
    return false;
  }

  // The file offset of `size` bytes at virtual address `addr`, through the loaded segment that
  // holds them all; false if none does.
  bool offset_of(uint64_t addr, uint64_t size, uint64_t *offset) const {
    for (const Phdr &p : loads_) {
      if (addr >= p.p_vaddr && addr - p.p_vaddr <= p.p_filesz &&
          p.p_filesz - (addr - p.p_vaddr) >= size) {
        *offset = p.p_offset + (addr - p.p_vaddr);
        return true;
      }
    }
    return false;
  }

  bool read_dynamic(const Phdr &dynamic, DynamicInfo *info) {
    uint64_t strtab = 0, strsz = 0, symtab = 0, syment = 0, gnu_hash = 0, sysv_hash = 0;
    uint64_t soname = 0;
    bool has_soname = false, has_strtab = false, ended = false;
    for (uint64_t at = 0; at + sizeof(Dyn) <= dynamic.p_filesz; at += sizeof(Dyn)) {
      Dyn d;
      if (!file_.read(dynamic.p_offset + at, &d))
        return refuse("it is truncated (its dynamic section lies past its end)");
      if (d.d_tag == DT_NULL) {
        ended = true;
        break;
      }
      switch (d.d_tag) {
      case DT_STRTAB:
        strtab = d.d_un.d_ptr;
        has_strtab = true;
        break;
      case DT_STRSZ:
        strsz = d.d_un.d_val;
        break;
      case DT_SONAME:
        soname = d.d_un.d_val;
        has_soname = true;
        break;
      case DT_SYMTAB:
        symtab = d.d_un.d_ptr;
        break;
      case DT_SYMENT:
        syment = d.d_un.d_val;
        break;
      case DT_GNU_HASH:
        gnu_hash = d.d_un.d_ptr;
        break;
      case DT_HASH:
        sysv_hash = d.d_un.d_ptr;
        break;
      default:
        break;
      }
    }
    if (!ended)
      return refuse("it is malformed (its dynamic section has no end)");
    if (!has_strtab || !offset_of(strtab, strsz, &strtab_))
      return refuse("it is malformed (its dynamic string table)");
    strsz_ = strsz;
    if (has_soname) {
      info->soname = name_at(soname);
      if (info->soname == nullptr)
        return refuse("it is malformed (its SONAME lies outside its string table)");
    }
    if (symtab == 0 || (syment != 0 && syment != sizeof(Sym)) ||
        !offset_of(symtab, sizeof(Sym), &symtab_))
      return refuse("it is malformed (its dynamic symbol table)");
    const char *name = "velk_thread_initialize";
    bool found = false;
    Sym sym{};
    if (gnu_hash != 0) {
      if (!lookup_gnu(gnu_hash, name, &sym, &found))
        return false;
    } else if (sysv_hash != 0) {
      if (!lookup_sysv(sysv_hash, name, &sym, &found))
        return false;
    } else {
      return refuse("it is malformed (it has no symbol hash table)");
    }
    info->defines_initialize =
        found && sym.st_shndx != SHN_UNDEF &&
        (ELF64_ST_TYPE(sym.st_info) == STT_FUNC || ELF64_ST_TYPE(sym.st_info) == STT_GNU_IFUNC);
    return true;
  }

  const char *name_at(uint64_t offset) const {
    return offset < strsz_ ? file_.string(strtab_ + offset, strsz_ - offset) : nullptr;
  }

  // Reads symbol `index` into `sym` and tells whether its name is `name`.
  bool symbol_is(uint64_t index, const char *name, Sym *sym, bool *matches) {
    if (index > file_.size() / sizeof(Sym) || !file_.read(symtab_ + index * sizeof(Sym), sym))
      return refuse("it is malformed (a symbol lies past its end)");
    const char *s = name_at(sym->st_name);
    *matches = s != nullptr && strcmp(s, name) == 0;
    return true;
  }

  // The GNU hash table: buckets of chains of symbol indices, each chain's hash words with the
  // low bit set on its last.
  bool lookup_gnu(uint64_t addr, const char *name, Sym *sym, bool *found) {
    uint32_t header[4]; // nbuckets, symoffset, bloom words, bloom shift
    uint64_t at;
    if (!offset_of(addr, sizeof header, &at) || !file_.read(at, &header) || header[0] == 0)
      return refuse("it is malformed (its GNU hash table)");
    uint32_t h = 5381;
    for (const char *p = name; *p != '\0'; ++p)
      h = h * 33 + static_cast<unsigned char>(*p);
    const uint64_t buckets = at + sizeof header + uint64_t(header[2]) * sizeof(ElfW(Addr));
    const uint64_t chains = buckets + uint64_t(header[0]) * sizeof(uint32_t);
    uint32_t index;
    if (!file_.read(buckets + (h % header[0]) * sizeof(uint32_t), &index))
      return refuse("it is truncated (its GNU hash table)");
    if (index == 0)
      return true;
    if (index < header[1])
      return refuse("it is malformed (its GNU hash table)");
    // A chain ends at a word with its low bit set, or at the file's end, whichever comes first.
    for (;; ++index) {
      uint32_t word;
      if (!file_.read(chains + uint64_t(index - header[1]) * sizeof(uint32_t), &word))
        return refuse("it is truncated (its GNU hash table)");
      if ((word | 1) == (h | 1)) {
        bool matches = false;
        if (!symbol_is(index, name, sym, &matches))
          return false;
        if (matches) {
          *found = true;
          return true;
        }
      }
      if ((word & 1) != 0 || index == UINT32_MAX)
        return true;
    }
  }

  // The System V hash table: nbucket, nchain, the buckets, then one chain link per symbol.
  bool lookup_sysv(uint64_t addr, const char *name, Sym *sym, bool *found) {
    uint32_t header[2];
    uint64_t at;
    if (!offset_of(addr, sizeof header, &at) || !file_.read(at, &header) || header[0] == 0)
      return refuse("it is malformed (its hash table)");
    uint32_t h = 0;
    for (const char *p = name; *p != '\0'; ++p) {
      h = (h << 4) + static_cast<unsigned char>(*p);
      uint32_t g = h & 0xf0000000u;
      h ^= g >> 24;
      h &= ~g;
    }
    const uint64_t buckets = at + sizeof header;
    const uint64_t chains = buckets + uint64_t(header[0]) * sizeof(uint32_t);
    uint32_t index;
    if (!file_.read(buckets + (h % header[0]) * sizeof(uint32_t), &index))
      return refuse("it is truncated (its hash table)");
    // At most nchain links: a malformed table whose chain loops ends there.
    for (uint32_t steps = 0; index != STN_UNDEF && steps <= header[1]; ++steps) {
      bool matches = false;
      if (index >= header[1] || !symbol_is(index, name, sym, &matches))
        return refuse("it is malformed (its hash table)");
      if (matches) {
        *found = true;
        return true;
      }
      if (!file_.read(chains + uint64_t(index) * sizeof(uint32_t), &index))
        return refuse("it is truncated (its hash table)");
    }
    return true;
  }

  const MappedFile &file_;
  const char *refusal_ = "";
  std::vector<Phdr> loads_;
  uint64_t strtab_ = 0, strsz_ = 0, symtab_ = 0;
};

// ---- Finding a bare file name ------------------------------------------------------------------

bool is_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The directories the dynamic linker searches for a dlopen called from this runtime, in its
// order (the cache aside).
std::vector<std::string> search_directories() {
  std::vector<std::string> dirs;
  Dl_info self{};
  if (dladdr(reinterpret_cast<void *>(&velk_load_threads_library), &self) == 0 ||
      self.dli_fname == nullptr)
    return dirs;
  void *handle = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr)
    return dirs;
  Dl_serinfo size{};
  if (dlinfo(handle, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    std::vector<max_align_t> storage((size.dls_size + sizeof(max_align_t) - 1) /
                                     sizeof(max_align_t));
    auto *info = reinterpret_cast<Dl_serinfo *>(storage.data());
    *info = size;
    if (dlinfo(handle, RTLD_DI_SERINFOSIZE, info) == 0 &&
        dlinfo(handle, RTLD_DI_SERINFO, info) == 0)
      for (unsigned i = 0; i < info->dls_cnt; ++i)
        dirs.emplace_back(info->dls_serpath[i].dls_name);
  }
  dlclose(handle);
  return dirs;
}

// The machine this runtime was built for, from its own ELF header (mapped at its load address).
ElfW(Half) native_machine() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void *>(&velk_load_threads_library), &self) == 0 ||
      self.dli_fbase == nullptr)
    return EM_NONE;
  return static_cast<const Ehdr *>(self.dli_fbase)->e_machine;
}

// The path that the system's library cache (glibc's format "glibc-ld.so.cache1.1") gives for
// `name` on this machine, or "" if it gives none. Entries for the baseline of the machine only
// (no hardware-capability subdirectory).
std::string cached_path(const char *name) {
  MappedFile cache("/etc/ld.so.cache");
  static const char cache_magic[] = "glibc-ld.so.cache1.1";
  struct Header {
    char magic[sizeof cache_magic - 1];
    uint32_t nlibs, len_strings;
    uint8_t flags, padding[3];
    uint32_t extension_offset, unused[3];
  } header;
  struct Entry {
    int32_t flags;
    uint32_t key, value, osversion;
    uint64_t hwcap;
  } entry;
  constexpr int32_t elf_libc6 = 3, type_mask = 0xff;
  if (!cache.read(0, &header) || memcmp(header.magic, cache_magic, sizeof header.magic) != 0)
    return "";
  const ElfW(Half) machine = native_machine();
  for (uint64_t i = 0; i < header.nlibs; ++i) {
    if (!cache.read(sizeof header + i * sizeof entry, &entry))
      return "";
    if ((entry.flags & type_mask) != elf_libc6 || entry.hwcap != 0)
      continue;
    const char *key = cache.string(entry.key, cache.size());
    const char *value = cache.string(entry.value, cache.size());
    if (key == nullptr || value == nullptr || strcmp(key, name) != 0)
      continue;
    // Several machines' libraries may share the name (a 32-bit one beside the 64-bit one).
    MappedFile candidate(value);
    Ehdr eh;
    if (candidate.read(0, &eh) && eh.e_ident[EI_CLASS] == native_class && eh.e_machine == machine)
      return value;
  }
  return "";
}

// The file that `path` names: itself if it has a slash, else the one the search finds.
std::string find_library(const char *path) {
  if (strchr(path, '/') != nullptr)
    return path;
  for (const std::string &dir : search_directories()) {
    std::string candidate = dir + "/" + path;
    if (is_file(candidate))
      return candidate;
  }
  return cached_path(path);
}

// ---- The checks ----------------------------------------------------------------------------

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

void check_version(const char *path, const char *soname) {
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

// Ends the process unless the file at `file` (found for `path`) is a threads library of this
// runtime's major version.
void check_library(const char *path, const std::string &file) {
  MappedFile mapped(file.c_str());
  if (mapped.error() != 0)
    velk_rt::fatal("velk_load_threads_library: cannot load %s: %s", path, strerror(mapped.error()));
  ObjectReader reader(mapped);
  DynamicInfo info;
  if (!reader.read(&info))
    velk_rt::fatal("velk_load_threads_library: cannot load %s: %s", path, reader.refusal());
  check_version(path, info.soname);
  if (!info.defines_initialize)
    velk_rt::fatal("velk_load_threads_library: %s is not a threads library: it does not define "
                   "velk_thread_initialize",
                   path);
}
} // namespace

extern "C" {

void velk_load_threads_library(const char *path) {
  const std::string file = find_library(path);
  if (file.empty())
    velk_rt::fatal("velk_load_threads_library: cannot load %s: no such file where the dynamic "
                   "linker looks (LD_LIBRARY_PATH, the system's directories and library cache)",
                   path);
  check_library(path, file);
  void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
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
