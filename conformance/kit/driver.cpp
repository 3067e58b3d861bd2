// SPDX-License-Identifier: MIT
// The kit's driver: checks the threads library it is given, runs each case in a process of its
// own, under a time limit, and prints what failed, what was skipped and why, and one line of
// totals:
//
//   conformance: HOST: N passed, M failed, K skipped
//
// The driver itself never starts the host: it asks the adapter what the host can do, skips the
// cases that need what it lacks, and runs every other case as `velk-conformance --case NAME`,
// a fresh process of the same program (the runtime is process-wide, and a case may deadlock,
// crash or fork); a case marked `stressed` runs a second time with `--stress`, under the host's
// stress mode. A case passes when its process exits with status 0 within the limit (a case that
// expects the library to end the process, when it ends so with the expected words); its output
// (stderr and stdout together) is shown only when it fails, with each thread's last step, which
// the case keeps in a memory file the driver made (the steps board). The case's process is the
// leader of a process group of its own, so that a case that runs out of time is ended with the
// children it forked.
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <velk/version.h>

#include "kit.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const char usage[] =
    "usage: velk-conformance [--list] [--points] [--verbose] [--strict] [--library PATH]\n"
    "                        [--timeout SECONDS]"
    " [CASE|GROUP]...\n"
    "  Runs the conformance cases (all, or the ones named; a group is the part of a name before\n"
    "  its dot) on the host this kit was built with, each in a process of its own.\n"
    "  --list             the cases: what each needs of the host and what it checks\n"
    "  --points           the points of the host contract beyond the interface, by number\n"
    "  --library PATH     the threads library to load (default: the one the kit was built for)\n"
    "  --timeout SECONDS  the time limit of one case, 1 to 86400 (default 60, or\n"
    "                     VELK_CONFORMANCE_TIMEOUT)\n"
    "  --strict           a skipped case fails the run too\n"
    "  --verbose          a line for every case, the passed ones too\n"
    "  --case NAME        runs that one case in this process, without a time limit (--stress:\n"
    "                     under the host's stress mode)\n"
    "  --help             this text\n";

constexpr int max_timeout_s = 86400;

struct Options {
  bool list = false;
  bool points = false;
  bool verbose = false;
  bool strict = false;
  bool help = false;
  const char *library = nullptr;
  int timeout_s = 60;
  const char *single = nullptr;
  bool stress = false; // with --case
  int steps_fd = -1;   // with --case: the steps board the driver made
  std::vector<std::string> selected;
};

kit::Cases all_cases() {
  kit::Cases cases;
  kit::add_collection_cases(cases);
  kit::add_handover_cases(cases);
  kit::add_roots_cases(cases);
  kit::add_contract_cases(cases);
  kit::add_lock_cases(cases);
  kit::add_lifecycle_cases(cases);
  kit::add_tick_cases(cases);
  kit::add_native_cases(cases);
  kit::add_domain_cases(cases);
  kit::add_fork_cases(cases);
  kit::add_report_cases(cases);
  kit::add_signal_cases(cases);
  kit::add_misuse_cases(cases);
  kit::add_event_cases(cases);
  return cases;
}

// Why the host cannot run a case that needs `needs`, or "" when it can.
std::string missing(unsigned needs, const velk_host_info &h) {
  std::vector<std::string> why;
  if ((needs & kit::needs_domains) != 0 && h.max_domains < 2)
    why.push_back("needs a second domain (the host runs " + std::to_string(h.max_domains) + ")");
  if ((needs & kit::needs_fork) != 0 && h.can_fork == 0)
    why.push_back("needs velk_fork (the host cannot fork)");
  if ((needs & kit::needs_backup_thread) != 0 && h.has_backup_thread == 0)
    why.push_back("needs a backup thread (the host serves interrupts at safepoints only)");
  if ((needs & kit::needs_resource_counts) != 0 && h.counts_resources == 0)
    why.push_back("needs counts of live resources (the host cannot count them)");
  if ((needs & kit::needs_signals) != 0 && h.delivers_signals == 0)
    why.push_back("needs signals delivered to managed code (the host cannot deliver them)");
  if ((needs & kit::needs_channels) != 0 && h.has_channels == 0)
    why.push_back("needs channels (the host has none)");
  std::string text;
  for (const std::string &w : why)
    text += (text.empty() ? "" : "; ") + w;
  return text;
}

std::string needs_text(unsigned needs) {
  static const std::pair<unsigned, const char *> names[] = {
      {kit::needs_domains, "a second domain"},
      {kit::needs_fork, "fork"},
      {kit::needs_backup_thread, "a backup thread"},
      {kit::needs_resource_counts, "resource counts"},
      {kit::needs_signals, "signals"},
      {kit::needs_channels, "channels"}};
  std::string text;
  for (const auto &[bit, name] : names)
    if ((needs & bit) != 0)
      text += (text.empty() ? "" : ", ") + std::string(name);
  return text.empty() ? "nothing beyond the interface" : text;
}

// `text` in lines of at most 100 columns, each after `indent`.
std::string wrapped(const std::string &text, const std::string &indent) {
  std::istringstream words(text);
  std::string out, line, word;
  while (words >> word) {
    if (!line.empty() && indent.size() + line.size() + 1 + word.size() > 100) {
      out += indent + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty())
    out += indent + line + "\n";
  return out;
}

std::string points_text(const std::vector<int> &points, const std::string &indent) {
  std::string out;
  for (int p : points)
    out += wrapped(kit::point(p), indent);
  return out;
}

// ---- The threads library ----------------------------------------------------------------------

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
  // An address where the dynamic linker relocated the section, an offset where it did not.
  if (strtab < map->l_addr)
    strtab += map->l_addr;
  return reinterpret_cast<const char *>(strtab + soname);
}

// What makes the loaded object at `handle` not the threads library of this interface, or "".
std::string loaded_library_problem(void *handle) {
  for (const char *name : {"velk_thread_initialize", "velk_thread_new", "velk_c_thread_register"})
    if (dlsym(handle, name) == nullptr)
      return std::string("is not a threads library: it has no ") + name;
  const char *soname = soname_of(handle);
  const std::string expected = "NAME.so." + std::to_string(VELK_VERSION_MAJOR);
  if (soname == nullptr)
    return "has no SONAME, so it carries no major version (the kit expects " + expected + ")";
  const char *so = nullptr;
  for (const char *p = strstr(soname, ".so."); p != nullptr; p = strstr(p + 1, ".so."))
    so = p;
  char *end = nullptr;
  long major = so == nullptr ? -1 : strtol(so + 4, &end, 10);
  if (so == nullptr || end == so + 4 || (*end != '\0' && *end != '.'))
    return std::string("has the SONAME ") + soname + ", which carries no major version";
  if (major != VELK_VERSION_MAJOR)
    return "is a threads library of major version " + std::to_string(major) + " (SONAME " + soname +
           "); the kit was built against the interface of version " VELK_VERSION_STRING
           ", whose threads libraries have major version " +
           std::to_string(VELK_VERSION_MAJOR);
  return "";
}

// What is wrong with the threads library at `path`, or "" when the kit can load it. The load is
// tried in a child of the driver, which never starts the host: whatever the object does when it
// is loaded stays there.
std::string library_problem(const char *path) {
  struct stat st {};
  if (stat(path, &st) != 0)
    return std::string("cannot be found: ") + strerror(errno);
  if (!S_ISREG(st.st_mode))
    return "is not a file";
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::string("cannot be read: ") + strerror(errno);
  ElfW(Ehdr) header{};
  ssize_t n = read(fd, &header, sizeof header);
  close(fd);
  if (n != static_cast<ssize_t>(sizeof header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
    return "is not a shared object (it has no ELF header)";
  if (header.e_type != ET_DYN)
    return "is an ELF file but not a shared object";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return std::string("cannot be checked (no pipe: ") + strerror(errno) + ")";
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string problem;
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
      problem = std::string("cannot be loaded: ") + dlerror();
    else
      problem = loaded_library_problem(handle);
    ssize_t written = write(fds[1], problem.data(), problem.size());
    _exit(written == static_cast<ssize_t>(problem.size()) ? 0 : 1);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return std::string("cannot be checked (no fork: ") + strerror(errno) + ")";
  }
  std::string problem;
  char buf[512];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR))
    if (got > 0)
      problem.append(buf, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (problem.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    problem = "cannot be loaded: the process that loaded it " + kit::wait_status_text(status);
  return problem;
}

// ---- One case, here ---------------------------------------------------------------------------

const kit::Case *running_case = nullptr;

value run_running_case(value, value) {
  if (running_case->initialize) {
    kit::step("velk_thread_initialize");
    kit::initialize();
  }
  kit::step("the case begins");
  running_case->body();
  kit::step("the case is over: the kit stops the tick thread and ends the host");
  return Val_unit;
}

int run_here(const kit::Case &c, const velk_host_info &info, const Options &opt) {
  for (const auto &[name, text] : c.environment)
    setenv(name.c_str(), text.c_str(), 1);
  // A third of the case's time for any one wait: a wait that fails says what it waited for
  // before the driver's limit ends the process without a word.
  auto wait_limit = std::chrono::milliseconds(opt.timeout_s * 1000 / 3);
  kit::start_case_process(info, opt.library, std::max(wait_limit, std::chrono::milliseconds(1000)),
                          opt.steps_fd, opt.stress);
  running_case = &c;
  value result = velk_callback_exn(velk_alloc_closure(run_running_case, 0), Val_unit);
  if (Is_exception_result(result))
    KIT_FAIL("the case raised " + kit::exception_text(Extract_exception(result)) +
             ", which it does not expect");
  if (kit::library_initialized())
    kit::lib().cleanup(Val_unit);
  velk_host_end();
  return 0;
}

// ---- One case, in a process of its own --------------------------------------------------------

struct Outcome {
  bool passed = false;
  std::string why;
  std::string output;
  std::string steps;
  double seconds = 0;
};

// The steps board, shared with each case's process: made once, cleared before each case.
kit::StepBoard *board = nullptr;
int board_fd = -1;

bool make_board() {
  board_fd = memfd_create("velk-conformance-steps", 0);
  if (board_fd < 0 || ftruncate(board_fd, sizeof(kit::StepBoard)) != 0)
    return false;
  void *mem =
      mmap(nullptr, sizeof(kit::StepBoard), PROT_READ | PROT_WRITE, MAP_SHARED, board_fd, 0);
  if (mem == MAP_FAILED)
    return false;
  board = static_cast<kit::StepBoard *>(mem);
  return true;
}

// Each thread's last step, the latest first: "thread N" in the order of their first steps
// (thread 1 is the case's own, in the case's process).
std::string steps_text() {
  if (board == nullptr)
    return "";
  std::vector<const kit::StepSlot *> used;
  for (const kit::StepSlot &slot : board->slots)
    if (slot.tid.load() != 0 && slot.text[0] != '\0')
      used.push_back(&slot);
  std::sort(used.begin(), used.end(),
            [](const kit::StepSlot *a, const kit::StepSlot *b) { return a->seq > b->seq; });
  std::string out;
  for (const kit::StepSlot *slot : used) {
    std::string text(slot->text, strnlen(slot->text, sizeof slot->text));
    out += "     step of thread " + std::to_string(slot->order.load()) + ": \"" + text + "\"" +
           (out.empty() ? " (the last step taken)" : "") + "\n";
  }
  return out;
}

Outcome run_in_child(const kit::Case &c, bool stressed, const Options &opt) {
  Outcome out;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    out.why = std::string("cannot make a pipe: ") + strerror(errno);
    return out;
  }
  memset(static_cast<void *>(board), 0, sizeof(kit::StepBoard));
  std::string timeout = std::to_string(opt.timeout_s);
  std::string steps_fd = std::to_string(board_fd);
  std::vector<const char *> argv = {"velk-conformance", "--case",     c.name.c_str(),
                                    "--library",        opt.library,  "--timeout",
                                    timeout.c_str(),    "--steps-fd", steps_fd.c_str()};
  if (stressed)
    argv.push_back("--stress");
  argv.push_back(nullptr);
  auto start = Clock::now();
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execv("/proc/self/exe", const_cast<char **>(argv.data()));
    fprintf(stderr, "cannot run /proc/self/exe: %s\n", strerror(errno));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    out.why = std::string("cannot fork: ") + strerror(errno);
    return out;
  }
  setpgid(pid, pid);
  auto deadline = start + std::chrono::seconds(opt.timeout_s);
  bool timed_out = false;
  int status = 0;
  // Output is read until the case's process has ended and its output is drained; then whatever
  // the case left running (a forked child that hangs) is ended with its process group.
  bool ended = false, end_of_output = false;
  Clock::time_point drain_until{};
  for (;;) {
    if (!ended) {
      pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        ended = true;
        drain_until = Clock::now() + std::chrono::milliseconds(500);
      }
    }
    auto now = Clock::now();
    if (ended && now > drain_until)
      break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (!ended && left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (end_of_output) {
      if (ended)
        break; // every process of the case has closed its output
      poll(nullptr, 0, 50);
      continue;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = poll(&p, 1, 50);
    if (ready < 0 && errno != EINTR)
      break;
    if (ready <= 0)
      continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0)
      end_of_output = n == 0 || errno != EINTR;
    else
      out.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  kill(-pid, SIGKILL);
  if (!ended)
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const bool ended_well = !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (timed_out)
    out.why = "ran out of its " + timeout + " s (a deadlock, or a wait that never ends)";
  else if (!c.dies_with.empty())
    out.why =
        ended_well
            ? "ended well, where the library should have ended it with \"" + c.dies_with + "\""
        : out.output.find(c.dies_with) == std::string::npos
            ? kit::wait_status_text(status) + " without the library's words \"" + c.dies_with + "\""
            : "";
  else if (!ended_well)
    out.why = kit::wait_status_text(status);
  out.passed = out.why.empty();
  if (!out.passed)
    out.steps = steps_text();
  return out;
}

bool selected(const kit::Case &c, const Options &opt) {
  if (opt.selected.empty())
    return true;
  for (const std::string &s : opt.selected)
    if (c.name == s || c.name.compare(0, s.size() + 1, s + ".") == 0)
      return true;
  return false;
}

// A time limit: a whole number of seconds from 1 to max_timeout_s, or -1.
int seconds_of(const char *text) {
  if (text == nullptr || *text < '0' || *text > '9')
    return -1;
  char *end = nullptr;
  errno = 0;
  long n = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || n < 1 || n > max_timeout_s)
    return -1;
  return static_cast<int>(n);
}

int fd_of(const char *text) {
  char *end = nullptr;
  long n = strtol(text, &end, 10);
  return end == text || *end != '\0' || n < 0 || n > 1 << 20 ? -1 : static_cast<int>(n);
}

// Fills `opt` from the command line and the environment; returns why it refuses them, or "".
std::string parse(int argc, char **argv, Options &opt) {
  const std::string limits = "a whole number of seconds from 1 to " + std::to_string(max_timeout_s);
  if (const char *t = getenv("VELK_CONFORMANCE_TIMEOUT"); t != nullptr && *t != '\0') {
    opt.timeout_s = seconds_of(t);
    if (opt.timeout_s < 0)
      return std::string("VELK_CONFORMANCE_TIMEOUT=\"") + t + "\" is not " + limits;
  }
#ifdef VELK_THREADS_LIBRARY_PATH
  opt.library = VELK_THREADS_LIBRARY_PATH;
#endif
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value_of = [&](const char *what) -> const char * {
      if (i + 1 < argc)
        return argv[++i];
      throw std::string(a + " needs a value: " + what);
    };
    try {
      if (a == "--list")
        opt.list = true;
      else if (a == "--points")
        opt.points = true;
      else if (a == "--verbose" || a == "-v")
        opt.verbose = true;
      else if (a == "--strict")
        opt.strict = true;
      else if (a == "--help" || a == "-h")
        opt.help = true;
      else if (a == "--stress")
        opt.stress = true;
      else if (a == "--library") {
        opt.library = value_of("the path of the threads library");
        if (*opt.library == '\0')
          return "--library needs a path, not an empty word";
      } else if (a == "--timeout") {
        const char *t = value_of(limits.c_str());
        opt.timeout_s = seconds_of(t);
        if (opt.timeout_s < 0)
          return std::string("--timeout ") + t + ": the time limit of a case is " + limits;
      } else if (a == "--case")
        opt.single = value_of("the name of a case (--list shows them)");
      else if (a == "--steps-fd") {
        const char *fd = value_of("a file descriptor");
        opt.steps_fd = fd_of(fd);
        if (opt.steps_fd < 0)
          return std::string("--steps-fd ") + fd + " is not a file descriptor";
      } else if (a.empty())
        return "an empty word is neither an option nor a case";
      else if (a[0] == '-')
        return "no option " + a;
      else
        opt.selected.push_back(a);
    } catch (const std::string &why) {
      return why;
    }
  }
  if (opt.stress && opt.single == nullptr)
    return "--stress goes with --case NAME (the driver runs the stressed cases under it itself)";
  return "";
}

} // namespace

int main(int argc, char **argv) {
  Options opt;
  std::string refused = parse(argc, argv, opt);
  if (!refused.empty()) {
    fprintf(stderr, "velk-conformance: %s\n%s", refused.c_str(), usage);
    return 2;
  }
  if (opt.help) {
    fputs(usage, stdout);
    return 0;
  }
  velk_host_info info{};
  velk_host_describe(&info);
  kit::Cases cases = all_cases();
  if (opt.points) {
    for (int p = 1; p <= kit::point_count; ++p)
      printf("%d: %s\n", p, kit::point_words(p));
    return 0;
  }
  if (opt.list) {
    for (const kit::Case &c : cases)
      printf("%s\n    needs: %s%s\n%s%s", c.name.c_str(), needs_text(c.needs).c_str(),
             c.stressed ? "; runs again under the host's stress mode" : "",
             wrapped("checks: " + c.checks, "    ").c_str(), points_text(c.points, "    ").c_str());
    return 0;
  }
  if (opt.library == nullptr) {
    fputs("velk-conformance: no threads library: give its path with --library\n", stderr);
    return 2;
  }
  if (opt.single != nullptr) {
    for (const kit::Case &c : cases)
      if (c.name == opt.single) {
        if (opt.stress && (!c.stressed || info.has_stress_mode == 0)) {
          fprintf(stderr, "velk-conformance: %s does not run under a stress mode%s\n", opt.single,
                  info.has_stress_mode == 0 ? " (the host has none)" : "");
          return 2;
        }
        return run_here(c, info, opt);
      }
    fprintf(stderr, "velk-conformance: no case named %s (--list shows them)\n", opt.single);
    return 2;
  }
  for (const std::string &s : opt.selected) {
    bool known = false;
    for (const kit::Case &c : cases)
      known = known || c.name == s || c.name.compare(0, s.size() + 1, s + ".") == 0;
    if (!known) {
      fprintf(stderr, "velk-conformance: no case or group named %s (--list shows them)\n",
              s.c_str());
      return 2;
    }
  }
  std::string problem = library_problem(opt.library);
  if (!problem.empty()) {
    fprintf(stderr, "velk-conformance: the threads library %s %s; no case was run\n", opt.library,
            problem.c_str());
    return 2;
  }
  if (!make_board()) {
    fprintf(stderr, "velk-conformance: cannot make the steps board: %s\n", strerror(errno));
    return 2;
  }
  int passed = 0, failed = 0, skipped = 0;
  bool stress_skip_told = false;
  for (const kit::Case &c : cases) {
    if (!selected(c, opt))
      continue;
    std::string lacking = missing(c.needs, info);
    if (!lacking.empty()) {
      printf("skip %s: %s\n", c.name.c_str(), lacking.c_str());
      ++skipped;
      continue;
    }
    for (bool stressed : {false, true}) {
      if (stressed && !c.stressed)
        break;
      const std::string name = c.name + (stressed ? " (under the stress mode)" : "");
      if (stressed && info.has_stress_mode == 0) {
        // One line for all of them: the host has no such mode.
        if (!stress_skip_told) {
          printf("skip the stress mode: the host has none (the roots and allocation cases ran "
                 "without it)\n");
          ++skipped;
        }
        stress_skip_told = true;
        break;
      }
      Outcome o = run_in_child(c, stressed, opt);
      if (o.passed) {
        ++passed;
        if (opt.verbose)
          printf("pass %s (%.2f s)\n", name.c_str(), o.seconds);
        continue;
      }
      ++failed;
      printf("FAIL %s: %s\n%s%s%s", name.c_str(), o.why.c_str(), o.steps.c_str(),
             wrapped("checks: " + c.checks, "     ").c_str(),
             points_text(c.points, "     ").c_str());
      std::istringstream lines(o.output);
      for (std::string line; std::getline(lines, line);)
        printf("     | %s\n", line.c_str());
    }
  }
  printf("conformance: %s: %d passed, %d failed, %d skipped%s\n", info.name, passed, failed,
         skipped, opt.strict && skipped > 0 ? " (--strict: a skip fails the run)" : "");
  return failed == 0 && !(opt.strict && skipped > 0) ? 0 : 1;
}
