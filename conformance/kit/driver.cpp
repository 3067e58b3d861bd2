// SPDX-License-Identifier: MIT
// The kit's driver: runs each case in a process of its own, under a time limit, and prints what
// failed, what was skipped and why, and one line of totals:
//
//   conformance: HOST: N passed, M failed, K skipped
//
// The driver itself never starts the host: it asks the adapter what the host can do, skips the
// cases that need what it lacks, and runs every other case as `velk-conformance --case NAME`,
// a fresh process of the same program (the runtime is process-wide, and a case may deadlock,
// crash or fork). A case passes when its process exits with status 0 within the limit; its
// output (stderr and stdout together) is shown only when it fails. The case's process is the
// leader of a process group of its own, so that a case that runs out of time is ended with the
// children it forked.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "kit.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const char usage[] =
    "usage: velk-conformance [--list] [--verbose] [--library PATH] [--timeout SECONDS] "
    "[CASE|GROUP]...\n"
    "  Runs the conformance cases (all, or the ones named; a group is the part of a name before\n"
    "  its dot) on the host this kit was built with, each in a process of its own.\n"
    "  --list             the cases: what each needs of the host and what it checks\n"
    "  --library PATH     the threads library to load (default: the one the kit was built for)\n"
    "  --timeout SECONDS  the time limit of one case (default 60, or VELK_CONFORMANCE_TIMEOUT)\n"
    "  --verbose          a line for every case, the passed ones too\n"
    "  --case NAME        runs that one case in this process, without a time limit\n";

struct Options {
  bool list = false;
  bool verbose = false;
  const char *library = nullptr;
  int timeout_s = 60;
  const char *single = nullptr;
  std::vector<std::string> selected;
};

kit::Cases all_cases() {
  kit::Cases cases;
  kit::add_collection_cases(cases);
  kit::add_handover_cases(cases);
  kit::add_roots_cases(cases);
  kit::add_lifecycle_cases(cases);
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
      {kit::needs_signals, "signals"}};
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

// ---- One case, here ---------------------------------------------------------------------------

const kit::Case *running_case = nullptr;

value run_running_case(value, value) {
  if (running_case->initialize)
    kit::initialize();
  running_case->body();
  return Val_unit;
}

int run_here(const kit::Case &c, const velk_host_info &info, const Options &opt) {
  // A third of the case's time for any one wait: a wait that fails says what it waited for
  // before the driver's limit ends the process without a word.
  auto wait_limit = std::chrono::milliseconds(opt.timeout_s * 1000 / 3);
  kit::start_case_process(info, opt.library, std::max(wait_limit, std::chrono::milliseconds(1000)));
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
  double seconds = 0;
};

Outcome run_in_child(const kit::Case &c, const Options &opt) {
  Outcome out;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    out.why = std::string("cannot make a pipe: ") + strerror(errno);
    return out;
  }
  std::string timeout = std::to_string(opt.timeout_s);
  const char *argv[] = {"velk-conformance", "--case",    c.name.c_str(),  "--library",
                        opt.library,        "--timeout", timeout.c_str(), nullptr};
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execv("/proc/self/exe", const_cast<char **>(argv));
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
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR)
      break;
    if (ready <= 0)
      continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0)
      break; // end of output: every process of the case has closed it
    out.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (timed_out)
    out.why = "ran out of its " + timeout + " s (a deadlock, or a wait that never ends)";
  else if (WIFSIGNALED(status))
    out.why = "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
              strsignal(WTERMSIG(status)) + ")";
  else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    out.why = "exited with status " + std::to_string(WEXITSTATUS(status));
  else
    out.passed = true;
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

bool parse(int argc, char **argv, Options &opt) {
  if (const char *t = getenv("VELK_CONFORMANCE_TIMEOUT"))
    opt.timeout_s = atoi(t);
#ifdef VELK_THREADS_LIBRARY_PATH
  opt.library = VELK_THREADS_LIBRARY_PATH;
#endif
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--list")
      opt.list = true;
    else if (a == "--verbose" || a == "-v")
      opt.verbose = true;
    else if (a == "--library" && has_value)
      opt.library = argv[++i];
    else if (a == "--timeout" && has_value)
      opt.timeout_s = atoi(argv[++i]);
    else if (a == "--case" && has_value)
      opt.single = argv[++i];
    else if (a.empty() || a[0] == '-')
      return false;
    else
      opt.selected.push_back(a);
  }
  return opt.timeout_s > 0;
}

} // namespace

int main(int argc, char **argv) {
  Options opt;
  if (!parse(argc, argv, opt)) {
    fputs(usage, stderr);
    return 2;
  }
  velk_host_info info{};
  velk_host_describe(&info);
  kit::Cases cases = all_cases();
  if (opt.list) {
    for (const kit::Case &c : cases)
      printf("%s\n    needs: %s\n%s", c.name.c_str(), needs_text(c.needs).c_str(),
             wrapped("checks: " + c.checks, "    ").c_str());
    return 0;
  }
  if (opt.library == nullptr) {
    fputs("velk-conformance: no threads library: give its path with --library\n", stderr);
    return 2;
  }
  if (opt.single != nullptr) {
    for (const kit::Case &c : cases)
      if (c.name == opt.single)
        return run_here(c, info, opt);
    fprintf(stderr, "velk-conformance: no case named %s\n", opt.single);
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
  int passed = 0, failed = 0, skipped = 0;
  for (const kit::Case &c : cases) {
    if (!selected(c, opt))
      continue;
    std::string lacking = missing(c.needs, info);
    if (!lacking.empty()) {
      printf("skip %s: %s\n", c.name.c_str(), lacking.c_str());
      ++skipped;
      continue;
    }
    fflush(stdout);
    Outcome o = run_in_child(c, opt);
    if (o.passed) {
      ++passed;
      if (opt.verbose)
        printf("pass %s (%.2f s)\n", c.name.c_str(), o.seconds);
      continue;
    }
    ++failed;
    printf("FAIL %s: %s\n%s", c.name.c_str(), o.why.c_str(),
           wrapped("checks: " + c.checks, "     ").c_str());
    std::istringstream lines(o.output);
    for (std::string line; std::getline(lines, line);)
      printf("     | %s\n", line.c_str());
  }
  printf("conformance: %s: %d passed, %d failed, %d skipped\n", info.name, passed, failed, skipped);
  return failed == 0 ? 0 : 1;
}
