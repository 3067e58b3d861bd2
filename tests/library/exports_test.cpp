// SPDX-License-Identifier: MIT
// The shared object as the runtime loads it: it works when loaded with dlopen, its dynamic
// symbol table offers the primitives, the native API, the key and the observers' interface, and
// nothing else, and it reads the runtime's velk_state with the initial-exec model (no
// __tls_get_addr).
#include <elf.h>
#include <pthread.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "velk_test.hpp"

namespace {

using namespace velk::test;

class ExportsTest : public RuntimeTest {};

TEST_F(ExportsTest, LoadedLibraryStartsAndKnowsItsMainThread) {
  const Library &l = load_library();
  ASSERT_NE(l.initialize, nullptr);
  EXPECT_EQ(l.initialize(Val_unit), Val_unit);
  value self = l.self(Val_unit);
  ASSERT_TRUE(Is_block(self));
  EXPECT_EQ(l.id(self), Val_long(0));
  ASSERT_NE(l.key, nullptr);
  EXPECT_NE(pthread_getspecific(*l.key), nullptr) << "the main thread has no record";
  EXPECT_EQ(velk_find_primitive("velk_thread_self"), l.self);
}

struct DynamicSymbol {
  unsigned type;
  unsigned binding;
};

// The defined symbols of the dynamic symbol table of the ELF file at `path`.
std::map<std::string, DynamicSymbol> defined_dynamic_symbols(const char *path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<std::string, DynamicSymbol> out;
  if (file.size() < sizeof(Elf64_Ehdr)) {
    ADD_FAILURE() << "cannot read " << path;
    return out;
  }
  const char *base = file.data();
  const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(base);
  if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) {
    ADD_FAILURE() << path << " is not a 64-bit ELF file";
    return out;
  }
  const auto *sections = reinterpret_cast<const Elf64_Shdr *>(base + eh->e_shoff);
  int dynsyms = 0;
  for (unsigned i = 0; i < eh->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM)
      continue;
    ++dynsyms;
    const Elf64_Shdr &strtab = sections[sections[i].sh_link];
    const auto *syms = reinterpret_cast<const Elf64_Sym *>(base + sections[i].sh_offset);
    size_t n = sections[i].sh_size / sizeof(Elf64_Sym);
    for (size_t k = 1; k < n; ++k) { // entry 0 is the reserved null symbol
      if (syms[k].st_shndx == SHN_UNDEF)
        continue;
      std::string name = base + strtab.sh_offset + syms[k].st_name;
      out[name] = {static_cast<unsigned>(ELF64_ST_TYPE(syms[k].st_info)),
                   static_cast<unsigned>(ELF64_ST_BIND(syms[k].st_info))};
    }
  }
  EXPECT_EQ(dynsyms, 1) << "dynamic symbol tables in " << path;
  return out;
}

TEST(ExportsElfTest, DynamicSymbolsAreExactlyThePublicInterface) {
  std::map<std::string, DynamicSymbol> got = defined_dynamic_symbols(VELK_THREADS_LIBRARY_PATH);
  const std::vector<std::string> functions = {
      "velk_thread_initialize", "velk_thread_self", "velk_thread_id", "velk_thread_new",
      "velk_thread_join", "velk_thread_yield", "velk_thread_cleanup",
      "velk_thread_uncaught_exception", "velk_set_current_thread_name", "velk_c_thread_register",
      "velk_c_thread_unregister", "velk_thread_free_info", "velk_thread_interrupt_hook",
      // The observers' interface (<velk/events.h>,
      // <velk/lockstats.h>), beside the fourteen.
      "velk_events_subscribe", "velk_events_unsubscribe", "velk_thread_event_name",
      "velk_thread_event_cause_name", "velk_lock_stats_enable", "velk_lock_stats_enabled",
      "velk_lock_stats_domain", "velk_lock_stats_thread"};
  std::map<std::string, DynamicSymbol> want;
  for (const std::string &f : functions)
    want[f] = {STT_FUNC, STB_GLOBAL};
  want["velk_thread_key"] = {STT_OBJECT, STB_GLOBAL};

  for (const auto &[name, sym] : got)
    EXPECT_TRUE(want.count(name)) << "exported but not part of the interface: " << name;
  for (const auto &[name, sym] : want) {
    auto it = got.find(name);
    if (it == got.end()) {
      ADD_FAILURE() << "not exported: " << name;
      continue;
    }
    EXPECT_EQ(it->second.type, sym.type) << name;
    EXPECT_EQ(it->second.binding, sym.binding) << name;
  }
}

// What the dynamic linker sees of the library's thread-local access: its dynamic flags, the
// relocation types against velk_state, whether it asks for __tls_get_addr, and whether it has
// thread-locals of its own (a TLS segment).
struct TlsAccess {
  bool static_tls_flag = false;
  bool has_tls_segment = false;
  bool imports_tls_get_addr = false;
  std::vector<unsigned> velk_state_relocations;
};

TlsAccess tls_access(const char *path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  TlsAccess out;
  if (file.size() < sizeof(Elf64_Ehdr)) {
    ADD_FAILURE() << "cannot read " << path;
    return out;
  }
  const char *base = file.data();
  const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(base);
  const auto *segments = reinterpret_cast<const Elf64_Phdr *>(base + eh->e_phoff);
  for (unsigned i = 0; i < eh->e_phnum; ++i)
    if (segments[i].p_type == PT_TLS)
      out.has_tls_segment = true;
  const auto *sections = reinterpret_cast<const Elf64_Shdr *>(base + eh->e_shoff);
  for (unsigned i = 0; i < eh->e_shnum; ++i) {
    const Elf64_Shdr &sec = sections[i];
    if (sec.sh_type == SHT_DYNAMIC) {
      const auto *dyn = reinterpret_cast<const Elf64_Dyn *>(base + sec.sh_offset);
      for (size_t k = 0; k < sec.sh_size / sizeof(Elf64_Dyn) && dyn[k].d_tag != DT_NULL; ++k)
        if (dyn[k].d_tag == DT_FLAGS && (dyn[k].d_un.d_val & DF_STATIC_TLS) != 0)
          out.static_tls_flag = true;
    } else if (sec.sh_type == SHT_DYNSYM) {
      const char *names = base + sections[sec.sh_link].sh_offset;
      const auto *syms = reinterpret_cast<const Elf64_Sym *>(base + sec.sh_offset);
      for (size_t k = 1; k < sec.sh_size / sizeof(Elf64_Sym); ++k)
        if (strcmp(names + syms[k].st_name, "__tls_get_addr") == 0)
          out.imports_tls_get_addr = true;
    } else if (sec.sh_type == SHT_RELA) {
      const Elf64_Shdr &symtab = sections[sec.sh_link];
      const char *names = base + sections[symtab.sh_link].sh_offset;
      const auto *syms = reinterpret_cast<const Elf64_Sym *>(base + symtab.sh_offset);
      const auto *relas = reinterpret_cast<const Elf64_Rela *>(base + sec.sh_offset);
      for (size_t k = 0; k < sec.sh_size / sizeof(Elf64_Rela); ++k) {
        size_t sym = ELF64_R_SYM(relas[k].r_info);
        if (sym != 0 && strcmp(names + syms[sym].st_name, "velk_state") == 0)
          out.velk_state_relocations.push_back(ELF64_R_TYPE(relas[k].r_info));
      }
    }
  }
  return out;
}

TEST(ExportsElfTest, TheDomainStateIsReadWithoutTlsGetAddr) {
  TlsAccess got = tls_access(VELK_THREADS_LIBRARY_PATH);
  // Each reference is an offset from the thread pointer that the dynamic linker fills in from
  // the runtime's TLS block (R_X86_64_TPOFF64), not a module and offset pair for
  // __tls_get_addr (R_X86_64_DTPMOD64 and R_X86_64_DTPOFF64).
  EXPECT_FALSE(got.velk_state_relocations.empty()) << "no relocation against velk_state";
  for (unsigned type : got.velk_state_relocations)
    EXPECT_EQ(type, unsigned(R_X86_64_TPOFF64)) << "a relocation of type " << type;
  EXPECT_FALSE(got.imports_tls_get_addr);
  EXPECT_TRUE(got.static_tls_flag) << "DT_FLAGS should say the object uses static TLS";
  // Without thread-locals of its own the library takes nothing of the static TLS surplus that
  // dlopen would otherwise have to find for it.
  EXPECT_FALSE(got.has_tls_segment);
}

} // namespace
