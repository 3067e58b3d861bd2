// SPDX-License-Identifier: MIT
// The points of the host contract that the interface does not say, one case each where the
// library's own use of the host cannot show them on every host: the kit uses the host as the
// library does (an allocation's arguments, a raise kept by a std::exception_ptr, an allocation
// with other threads collecting in its safepoint, a callback's argument, the low bits of every
// block). A collection inside one operation comes from the safepoint collector, or from the
// host's stress mode when the case runs under it.
#include <exception>

#include "kit.hpp"

namespace {

using namespace kit;

void collect_work() {
  collect();
}

// ---- An allocation's arguments ---------------------------------------------------------------

// Three witnesses, held by roots until the operation, which takes them out of their roots and
// hands them to one allocation as its only holder.
value arg_roots[3] = {Val_unit, Val_unit, Val_unit};
constexpr intnat arg_witness_n[3] = {31, 32, 33};

struct ArgumentsRow {
  const char *call;
  int arguments;
  // Makes the block from the values; returns where each value went in it.
  value (*make)(value a, value b, value c);
  value (*field)(value block, int i);
};

value field_i(value block, int i) {
  return Field(block, i);
}

value exception_arg(value exn, int) {
  return Field(exn, 1);
}

const ArgumentsRow argument_rows[] = {
    {"velk_alloc_3(0, a, b, c)", 3,
     [](value a, value b, value c) { return velk_alloc_3(0, a, b, c); }, field_i},
    {"velk_make_exception(name, arg)", 1,
     [](value a, value, value) { return velk_make_exception("Kit_argument", a); }, exception_arg},
};

void allocation_arguments_case() {
  start_safepoint_collector(collect_work);
  for (int r = 0; r < 3; ++r)
    velk_register_generational_global_root(&arg_roots[r]);
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(block);
  for (const ArgumentsRow &row : argument_rows) {
    for (int i = 0; i < row.arguments; ++i)
      velk_modify_generational_global_root(&arg_roots[i], make_witness(arg_witness_n[i]));
    uintnat before[3] = {static_cast<uintnat>(arg_roots[0]), static_cast<uintnat>(arg_roots[1]),
                         static_cast<uintnat>(arg_roots[2])};
    run_with_a_collection_inside(
        [&] {
          value v[3];
          for (int i = 0; i < 3; ++i) {
            v[i] = arg_roots[i];
            velk_modify_generational_global_root(&arg_roots[i], Val_unit);
          }
          block = row.make(v[0], v[1], v[2]);
          // Back into the roots, for a run in which the safepoint handed nothing over.
          for (int i = 0; i < row.arguments; ++i)
            velk_modify_generational_global_root(&arg_roots[i], row.field(block, i));
        },
        row.call);
    step(std::string("domain 0 looks at what ") + row.call + " stored");
    for (int i = 0; i < row.arguments; ++i) {
      std::string held_by = std::string("argument ") + std::to_string(i + 1) + " of " + row.call +
                            ", across a collection in its safepoint (" +
                            point(allocation_keeps_its_arguments) + ")";
      check_witness(row.field(block, i), arg_witness_n[i], held_by);
      check_followed(row.field(block, i), before[i], held_by);
    }
    for (int i = 0; i < 3; ++i)
      velk_modify_generational_global_root(&arg_roots[i], Val_unit);
  }
  VELK_ROOTS_END();
  finish_safepoint_collector();
}

// ---- A callback's argument -------------------------------------------------------------------

constexpr intnat callback_arg_n = 35;

value collect_with_an_unrooted_argument(value, value arg) {
  (void)arg; // stale after the collection on a moving collector: only its survival is looked at
  step("a callback collects while only the callback holds its argument");
  collect();
  KIT_CHECK(!witness_reclaimed(callback_arg_n),
            "the argument of a running callback was reclaimed: the witness it is was finalized "
            "(" +
                point(callback_keeps_its_closure) + ")");
  return Val_unit;
}

void callback_argument_case() {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(clos);
  VELK_LOCAL(arg);
  clos = closure_of(collect_with_an_unrooted_argument);
  arg = make_witness(callback_arg_n);
  value a = arg;
  arg = Val_unit;
  value r = velk_callback_exn(clos, a);
  KIT_CHECK(!Is_exception_result(r), "the callback raised " + exception_text(Extract_exception(r)));
  VELK_ROOTS_END();
}

// ---- A raise kept by a std::exception_ptr ------------------------------------------------------

constexpr intnat kept_raise_n = 41;

void collect_on_another_thread(value) {
  step("another thread collects while a std::exception_ptr of the other thread holds a raise");
  collect();
}

// Catches its own raise as the library's domain stop does (catch (...), std::current_exception),
// lets collections happen on this thread and another, then rethrows the copy of the pointer.
value keep_a_raise(value, value) {
  std::exception_ptr kept;
  try {
    velk_raise(velk_make_exception("Kit_kept_raise", make_witness(kept_raise_n)));
  } catch (...) {
    kept = std::current_exception();
  }
  std::exception_ptr copy = kept;
  kept = nullptr;
  step("a thread collects while only a std::exception_ptr holds its raise");
  collect();
  run_on_a_thread(collect_on_another_thread);
  step("the thread rethrows the raise its std::exception_ptr kept");
  std::rethrow_exception(copy);
}

void kept_raise_case() {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(clos);
  VELK_LOCAL(exn);
  clos = closure_of(keep_a_raise);
  value r = velk_callback_exn(clos, Val_unit);
  const std::string held_by = "a raise kept in a std::exception_ptr across collections, then "
                              "rethrown (" +
                              point(raise_keeps_its_exception) + ")";
  if (witness_reclaimed(kept_raise_n))
    check_witness(Val_unit, kept_raise_n, held_by);
  KIT_CHECK(Is_exception_result(r), "the rethrown raise came out of velk_callback_exn as a result");
  exn = Extract_exception(r);
  KIT_CHECK(Is_block(exn) && Tag_val(exn) == Exception_tag,
            "the rethrown raise's exception is not an exception block any more (" +
                point(raise_keeps_its_exception) + ")");
  check_witness(Field(exn, 1), kept_raise_n, "the argument of " + held_by);
  VELK_ROOTS_END();
}

// ---- An allocation with other threads collecting in its safepoint ------------------------------

// What the safepoint collector makes and keeps while it runs inside the allocation: blocks that
// a host which cached its allocation point across the safepoint would hand out a second time.
constexpr int kept_by_collector = 8;
value collector_kept[kept_by_collector];
intnat collector_kept_n[kept_by_collector];
intnat collector_next_n = 500;

void allocate_and_collect() {
  for (int i = 0; i < kept_by_collector; ++i) {
    collector_kept_n[i] = collector_next_n++;
    velk_modify_generational_global_root(&collector_kept[i], make_witness(collector_kept_n[i]));
  }
  collect();
}

void check_collector_kept(const std::string &when) {
  for (int i = 0; i < kept_by_collector; ++i)
    if (collector_kept[i] != Val_unit)
      check_witness(collector_kept[i], collector_kept_n[i],
                    "a global root of a thread that allocated inside another thread's allocation "
                    "safepoint, " +
                        when + " (" + point(other_threads_run_in_a_safepoint) + ")");
}

struct AllocationRow {
  const char *call;
  value (*allocate)();
  // What the block must be right after the allocation returns.
  bool (*fresh)(value v);
};

const custom_operations plain_ops = {"kit_plain", nullptr, nullptr, nullptr,
                                     nullptr,     nullptr, nullptr, nullptr};

value noop_code(value, value) {
  return Val_unit;
}

const AllocationRow allocation_rows[] = {
    {"velk_alloc(4, 0)", [] { return velk_alloc(4, 0); },
     [](value v) {
       return Tag_val(v) == 0 && Wosize_val(v) == 4 && Field(v, 0) == Val_unit &&
              Field(v, 3) == Val_unit;
     }},
    {"velk_alloc_closure(code, 2)", [] { return velk_alloc_closure(noop_code, 2); },
     [](value v) {
       return Tag_val(v) == Closure_tag && Wosize_val(v) == 3 && Closure_code_val(v) == noop_code &&
              Closure_env_val(v, 1) == Val_unit;
     }},
    {"velk_copy_string(\"a string of the kit\")",
     [] { return velk_copy_string("a string of the kit"); },
     [](value v) {
       return Tag_val(v) == String_tag && std::string(String_val(v)) == "a string of the kit";
     }},
    {"velk_alloc_custom(ops, 16, 0, 1)", [] { return velk_alloc_custom(&plain_ops, 16, 0, 1); },
     [](value v) { return Tag_val(v) == Custom_tag && Custom_ops_val(v) == &plain_ops; }},
};

void allocation_safepoint_case() {
  for (value &v : collector_kept) {
    v = Val_unit;
    velk_register_generational_global_root(&v);
  }
  start_safepoint_collector(allocate_and_collect);
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(block);
  for (const AllocationRow &row : allocation_rows) {
    run_with_a_collection_inside([&] { block = row.allocate(); }, row.call);
    step(std::string("domain 0 looks at the block that ") + row.call +
         " returned after other threads allocated and collected in its safepoint");
    const std::string what = std::string("the block that ") + row.call +
                             " returned after other threads allocated and collected in its "
                             "safepoint";
    check_aligned(block, what);
    KIT_CHECK(row.fresh(block),
              what + " is not the block it asked for (header " + hex(Hd_val(block)) +
                  "): it was made before the " +
                  "safepoint, or from what the host kept of its heap across it (" +
                  point(other_threads_run_in_a_safepoint) + ")");
    check_collector_kept("after the allocation returned");
    // Another block in its place, made now, would land on it if the host had handed it out twice.
    for (int i = 0; i < 4; ++i)
      make_witness(600 + i);
    collect();
    KIT_CHECK(row.fresh(block), what +
                                    " changed at the next collection, which took it for "
                                    "garbage or for another block (" +
                                    point(other_threads_run_in_a_safepoint) + ")");
    check_collector_kept("after the next collection");
  }
  VELK_ROOTS_END();
  finish_safepoint_collector();
  for (value &v : collector_kept)
    velk_remove_generational_global_root(&v);
}

// ---- Aligned blocks --------------------------------------------------------------------------

value return_a_block(value, value) {
  return velk_alloc(1, 0);
}

void aligned_blocks_case() {
  VELK_ROOTS_BEGIN();
  VELK_LOCAL(v);
  VELK_LOCAL(d);
  for (uintnat size = 0; size < 6; ++size) {
    v = velk_alloc(size, 0);
    check_aligned(v, "velk_alloc(" + std::to_string(size) + ", 0)");
    v = velk_alloc_closure(noop_code, size);
    check_aligned(v, "velk_alloc_closure(code, " + std::to_string(size) + ")");
    v = velk_alloc_custom(&plain_ops, 1 + 3 * size, 0, 1);
    check_aligned(v, "velk_alloc_custom(ops, " + std::to_string(1 + 3 * size) + ", 0, 1)");
  }
  for (size_t length = 0; length < 18; ++length) {
    v = velk_copy_string(std::string(length, 'k').c_str());
    check_aligned(v, "a string of " + std::to_string(length) + " bytes");
  }
  v = velk_alloc_3(0, Val_unit, Val_unit, Val_unit);
  check_aligned(v, "velk_alloc_3");
  v = velk_make_exception("Kit_aligned", Val_unit);
  check_aligned(v, "velk_make_exception");
  // The blocks the library makes through the host: descriptors and status blocks.
  check_aligned(lib().self(Val_unit), "the main thread's descriptor");
  d = spawn([](value) {});
  check_aligned(d, "a new thread's descriptor");
  check_aligned(Field(d, 2), "a new thread's termination-status block");
  join(d);
  // Make_exception_result marks a raise in the low bits: a block returned must not look like one.
  v = closure_of(return_a_block);
  value r = velk_callback_exn(v, Val_unit);
  KIT_CHECK(!Is_exception_result(r),
            "a callback that returned a block came out as an exception result (" +
                point(blocks_are_aligned) + ")");
  VELK_ROOTS_END();
}

} // namespace

namespace kit {

void add_contract_cases(Cases &cases) {
  cases.push_back(
      {"contract.allocation-keeps-its-arguments",
       "Allocations: velk_alloc_3 and velk_make_exception get their values by copy and may "
       "collect (their safepoint may run other threads that collect), so they hold them as roots "
       "until they store them; the library makes every descriptor with velk_alloc_3.",
       needs_nothing,
       true,
       allocation_arguments_case,
       {allocation_keeps_its_arguments},
       true});
  cases.push_back({"contract.callback-keeps-its-argument",
                   "Callbacks: velk_callback_exn keeps its argument (as its closure) alive until "
                   "it returns, whatever the callee does with its own copy.",
                   needs_nothing,
                   true,
                   callback_argument_case,
                   {callback_keeps_its_closure},
                   true});
  cases.push_back(
      {"contract.raise-kept-by-an-exception-pointer",
       "Raises: the host's raise object keeps its exception alive and current as long as it "
       "exists; the library catches raises with catch (...) and keeps one in a "
       "std::exception_ptr while other threads run and collect (a domain's stop), then rethrows "
       "it.",
       needs_nothing,
       true,
       kept_raise_case,
       {raise_keeps_its_exception},
       true});
  cases.push_back(
      {"contract.allocation-after-other-threads-collected-in-its-safepoint",
       "Safepoints: an allocation's safepoint may hand the domain to threads that allocate and "
       "collect; the host runs it before the allocation's own bookkeeping and keeps nothing of "
       "its heap (an allocation point, a free block) across it, so the block it returns is new, "
       "whole, and no other's.",
       needs_nothing,
       true,
       allocation_safepoint_case,
       {other_threads_run_in_a_safepoint},
       true});
  cases.push_back({"contract.blocks-are-aligned",
                   "Values: every block of the heap, of any size and kind, has an address whose "
                   "two low bits are clear; Make_exception_result marks an exception in them.",
                   needs_nothing,
                   true,
                   aligned_blocks_case,
                   {blocks_are_aligned}});
}

} // namespace kit
