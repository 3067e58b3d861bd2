// SPDX-License-Identifier: MIT
// The loader reads a threads library's file before it loads it, and a file that is not a shared
// object, or is truncated or malformed, is refused with a clear message, never a crash: each case
// is a copy of the built library with one part broken (or cut short, at many lengths), loaded in
// a process of its own. What the loader accepts or refuses among real objects (another major
// version, the runtime itself, bare file names) is tests/install/version.cmake's.
#include <elf.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <velk/runtime.h>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes library_bytes() {
  std::ifstream in(VELK_THREADS_LIBRARY_PATH, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The built library is a well-formed object of this machine: the places to break are found in it
// without checks of their own.
template <class T> T *at(Bytes &b, uint64_t offset) {
  return reinterpret_cast<T *>(b.data() + offset);
}

ElfW(Phdr) * program_header(Bytes &b, uint32_t type) {
  auto *eh = at<ElfW(Ehdr)>(b, 0);
  for (int i = 0; i < eh->e_phnum; ++i) {
    auto *ph = at<ElfW(Phdr)>(b, eh->e_phoff + i * sizeof(ElfW(Phdr)));
    if (ph->p_type == type)
      return ph;
  }
  return nullptr;
}

ElfW(Dyn) * dynamic_entry(Bytes &b, ElfW(Sxword) tag) {
  ElfW(Phdr) *dyn = program_header(b, PT_DYNAMIC);
  for (auto *d = at<ElfW(Dyn)>(b, dyn->p_offset); d->d_tag != DT_NULL; ++d)
    if (d->d_tag == tag)
      return d;
  return nullptr;
}

// The file offset of a virtual address of the object.
uint64_t file_offset(Bytes &b, uint64_t addr) {
  auto *eh = at<ElfW(Ehdr)>(b, 0);
  for (int i = 0; i < eh->e_phnum; ++i) {
    auto *ph = at<ElfW(Phdr)>(b, eh->e_phoff + i * sizeof(ElfW(Phdr)));
    if (ph->p_type == PT_LOAD && addr >= ph->p_vaddr && addr < ph->p_vaddr + ph->p_filesz)
      return ph->p_offset + (addr - ph->p_vaddr);
  }
  return 0;
}

constexpr uint64_t far_away = uint64_t(1) << 40;

struct BrokenFile {
  const char *name;
  std::function<void(Bytes &)> breaks;
  const char *says; // after "velk_load_threads_library: cannot load PATH: "
};

void PrintTo(const BrokenFile &f, std::ostream *os) {
  *os << f.name;
}

const BrokenFile broken_files[] = {
    {"Empty", [](Bytes &b) { b.clear(); }, "it is not an ELF object"},
    {"Text",
     [](Bytes &b) {
       b.assign({'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
     },
     "it is not an ELF object"},
    {"OtherClass",
     [](Bytes &b) { b[EI_CLASS] = b[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64; },
     "it is an ELF object of another class or byte order than this runtime"},
    {"NotShared", [](Bytes &b) { at<ElfW(Ehdr)>(b, 0)->e_type = ET_REL; },
     "it is not a shared object"},
    {"NoProgramHeaders", [](Bytes &b) { at<ElfW(Ehdr)>(b, 0)->e_phnum = 0; },
     "it is malformed \\(its program header table\\)"},
    {"ProgramHeadersPastTheEnd", [](Bytes &b) { at<ElfW(Ehdr)>(b, 0)->e_phoff = far_away; },
     "it is truncated \\(its program headers lie past its end\\)"},
    {"NoDynamicSection", [](Bytes &b) { program_header(b, PT_DYNAMIC)->p_type = PT_NULL; },
     "it has no dynamic section"},
    {"DynamicSectionPastTheEnd",
     [](Bytes &b) { program_header(b, PT_DYNAMIC)->p_offset = far_away; },
     "it is truncated \\(its dynamic section lies past its end\\)"},
    {"DynamicSectionWithoutEnd",
     [](Bytes &b) {
       ElfW(Phdr) *dyn = program_header(b, PT_DYNAMIC);
       for (auto *d = at<ElfW(Dyn)>(b, dyn->p_offset); d->d_tag != DT_NULL; ++d)
         dyn->p_filesz = (reinterpret_cast<unsigned char *>(d) - b.data()) - dyn->p_offset;
     },
     "it is malformed \\(its dynamic section has no end\\)"},
    {"StringTableElsewhere", [](Bytes &b) { dynamic_entry(b, DT_STRTAB)->d_un.d_ptr = far_away; },
     "it is malformed \\(its dynamic string table\\)"},
    {"SonamePastTheStringTable",
     [](Bytes &b) { dynamic_entry(b, DT_SONAME)->d_un.d_val = far_away; },
     "it is malformed \\(its SONAME lies outside its string table\\)"},
    {"SymbolTableElsewhere", [](Bytes &b) { dynamic_entry(b, DT_SYMTAB)->d_un.d_ptr = far_away; },
     "it is malformed \\(its dynamic symbol table\\)"},
    {"HashTableElsewhere", [](Bytes &b) { dynamic_entry(b, DT_GNU_HASH)->d_un.d_ptr = far_away; },
     "it is malformed \\(its GNU hash table\\)"},
    {"HashBucketsPointPastTheSymbols",
     [](Bytes &b) {
       uint64_t table = file_offset(b, dynamic_entry(b, DT_GNU_HASH)->d_un.d_ptr);
       auto *header = at<uint32_t>(b, table);
       auto *buckets = at<uint32_t>(b, table + 16 + uint64_t(header[2]) * sizeof(ElfW(Addr)));
       for (uint32_t i = 0; i < header[0]; ++i)
         buckets[i] = 0x7fffffff;
     },
     "it is (truncated|malformed) \\(its GNU hash table\\)"},
    {"NoHashTable",
     [](Bytes &b) {
       dynamic_entry(b, DT_GNU_HASH)->d_tag = DT_DEBUG;
       if (ElfW(Dyn) *sysv = dynamic_entry(b, DT_HASH))
         sysv->d_tag = DT_DEBUG;
     },
     "it is malformed \\(it has no symbol hash table\\)"},
};

class BrokenLibraryDeathTest : public ::testing::TestWithParam<BrokenFile> {
protected:
  // A copy of the library, broken, in a directory of its own.
  std::string write_broken(const std::function<void(Bytes &)> &breaks) {
    char dir[] = "/tmp/velk-loader-XXXXXX";
    if (mkdtemp(dir) == nullptr)
      ADD_FAILURE() << "no temporary directory";
    dir_ = dir;
    Bytes b = library_bytes();
    EXPECT_GT(b.size(), sizeof(ElfW(Ehdr)));
    breaks(b);
    path_ = dir_ + "/libvelkthreads.so.0";
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    return path_;
  }
  void TearDown() override {
    if (!path_.empty())
      unlink(path_.c_str());
    if (!dir_.empty())
      rmdir(dir_.c_str());
  }

  std::string dir_, path_;
};

TEST_P(BrokenLibraryDeathTest, IsRefusedWithWhatIsWrong) {
  GTEST_FLAG_SET(death_test_style, "fast"); // the child shares the file of the parent
  const std::string path = write_broken(GetParam().breaks);
  EXPECT_DEATH(velk_load_threads_library(path.c_str()),
               "velk_load_threads_library: cannot load " + path + ": " + GetParam().says);
}

INSTANTIATE_TEST_SUITE_P(Files, BrokenLibraryDeathTest, ::testing::ValuesIn(broken_files),
                         [](const ::testing::TestParamInfo<BrokenFile> &info) {
                           return std::string(info.param.name);
                         });

// Cut short anywhere in what it loads, the library is refused by the loader's reading: never
// loaded, and never a crash (the dynamic linker itself would map the missing part and fault on
// it). What lies past the loaded segments (debugging information, section headers) is not
// needed to load it.
TEST_F(BrokenLibraryDeathTest, TruncatedAnywhereInWhatItLoadsIsRefused) {
  GTEST_FLAG_SET(death_test_style, "fast"); // the child shares the file of the parent
  Bytes whole = library_bytes();
  uint64_t loaded_end = 0;
  auto *eh = at<ElfW(Ehdr)>(whole, 0);
  for (int i = 0; i < eh->e_phnum; ++i) {
    auto *ph = at<ElfW(Phdr)>(whole, eh->e_phoff + i * sizeof(ElfW(Phdr)));
    if (ph->p_type == PT_LOAD)
      loaded_end = std::max<uint64_t>(loaded_end, ph->p_offset + ph->p_filesz);
  }
  ASSERT_GT(loaded_end, sizeof(ElfW(Ehdr)));
  std::vector<uint64_t> cuts = {1, sizeof(ElfW(Ehdr)) - 1, sizeof(ElfW(Ehdr)), loaded_end - 1};
  for (int eighth = 1; eighth < 8; ++eighth)
    cuts.push_back(loaded_end * eighth / 8);
  for (uint64_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(loaded_end) +
                 " loaded bytes");
    const std::string path = write_broken([cut](Bytes &b) { b.resize(cut); });
    EXPECT_DEATH(velk_load_threads_library(path.c_str()),
                 "velk_load_threads_library: cannot load " + path +
                     ": it is (not an ELF object|"
                     "truncated)");
    TearDown();
    path_.clear();
    dir_.clear();
  }
}

TEST(LoaderDeathTest, AFileThatCannotBeReadIsRefusedWithTheReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(velk_load_threads_library("/nonexistent/libvelkthreads.so.0"),
               "velk_load_threads_library: cannot load /nonexistent/libvelkthreads\\.so\\.0: No "
               "such file or directory");
  EXPECT_DEATH(velk_load_threads_library("/tmp/"),
               "velk_load_threads_library: cannot load /tmp/: Is a directory");
}

} // namespace
