// The shared object as the runtime loads it: it works when loaded with dlopen, and its dynamic
// symbol table offers the primitives, the native API and the key, and nothing else.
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
  const std::vector<std::string> functions = {"velk_thread_initialize",
                                              "velk_thread_self",
                                              "velk_thread_id",
                                              "velk_thread_new",
                                              "velk_thread_join",
                                              "velk_thread_yield",
                                              "velk_thread_cleanup",
                                              "velk_thread_uncaught_exception",
                                              "velk_set_current_thread_name",
                                              "velk_c_thread_register",
                                              "velk_c_thread_unregister",
                                              "velk_thread_free_info",
                                              "velk_thread_interrupt_hook"};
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

} // namespace
