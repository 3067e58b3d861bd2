// SPDX-License-Identifier: MIT
// The thread registry: the thread table, the current-thread key, thread records, descriptors
// and termination-status blocks. Who may touch each piece of shared state is written at the
// head of internal.h.
//
// A thread exists three times: its record (native memory, in its domain's ring), its
// descriptor (a managed block: id, start closure, termination-status block) and the status
// block, a custom block that owns the one-shot event triggered when the thread ends.
//
// A record's life: made complete and unlinked (velk_thread_new_info), linked right after the
// active thread with the unit value as descriptor, given its descriptor by its creator, then
// active or waiting any number of times, and finally unlinked and freed (velk_thread_free_info).
// Records in a ring must be ready for root scanning at any allocation, so a record is linked
// only once every field has its initial value.
#include "internal.h"

velk_thread_table *thread_table = nullptr;
extern "C" {
__attribute__((visibility("default"))) pthread_key_t velk_thread_key;
}
atomic_uintnat thread_next_id{0};

// ---- Records -----------------------------------------------------------------------------

velk_thread_t velk_thread_new_info() {
  velk_domain_state *domain_state = velk_state;
  uintnat stack_wsize = velk_get_init_stack_wsize();
  auto th = static_cast<velk_thread_t>(velk_stat_alloc_noexc(sizeof(velk_thread_struct)));
  if (th == nullptr)
    return nullptr;
  th->descr = Val_unit;
  th->next = nullptr;
  th->prev = nullptr;
  th->domain_id = domain_state->id;
  th->signal_stack = nullptr;
  th->current_stack = velk_alloc_main_stack(stack_wsize);
  if (th->current_stack == nullptr) {
    velk_stat_free(th);
    return nullptr;
  }
  th->memprof = velk_memprof_new_thread(domain_state);
  if (th->memprof == nullptr) {
    velk_free_stack(th->current_stack);
    velk_stat_free(th);
    return nullptr;
  }
  th->c_stack = nullptr;
  th->local_roots = nullptr;
  th->backtrace_buffer = nullptr;
  th->gc_regs = nullptr;
  th->gc_regs_buckets = nullptr;
  th->exn_handler = nullptr;
  th->external_raise = nullptr;
  th->backtrace_pos = 0;
  th->backtrace_last_exn = Val_unit;
  th->trap_sp_off = 1;
  th->trap_barrier_off = 2;
  th->registered = false;
  th->in_blocking_section = false;
  th->identity = {-1, 0, domain_state->id, nullptr};
  return th;
}

velk_thread_t thread_alloc_and_add() {
  velk_thread_t th = velk_thread_new_info();
  if (th == nullptr)
    return nullptr;
  velk_thread_t active = thread_table[velk_state->id].active_thread;
  if (active == nullptr) {
    // A domain whose last thread has gone, which only a forked child's domain 0 can be while
    // it goes on: a native thread that registers there starts a ring of its own.
    th->next = th;
    th->prev = th;
    return th;
  }
  th->next = active->next;
  th->prev = active;
  active->next->prev = th;
  active->next = th;
  return th;
}

VELK_EXPORT void velk_thread_free_info(velk_thread_t th) {
  if (th == nullptr)
    return;
  velk_memprof_delete_thread(th->memprof);
  velk_free_stack(th->current_stack);
  velk_free_backtrace_buffer(th->backtrace_buffer);
  velk_free_gc_regs_buckets(th->gc_regs_buckets);
  velk_stat_free(th);
}

bool velk_thread_ring_is_consistent(int dom_id) {
  velk_thread_t active = thread_table[dom_id].active_thread;
  if (active == nullptr)
    return true;
  velk_thread_t th = active;
  do {
    if (th->next->prev != th || th->prev->next != th || th->domain_id != dom_id)
      return false;
    th = th->next;
  } while (th != active);
  return true;
}

// ---- Termination status ----------------------------------------------------------------------

static st_event event_of(value wrapper) {
  return *static_cast<st_event *>(Data_custom_val(wrapper));
}

void velk_threadstatus_finalize(value wrapper) {
  st_event_destroy(event_of(wrapper));
}

int velk_threadstatus_compare(value wrapper1, value wrapper2) {
  auto e1 = reinterpret_cast<uintptr_t>(event_of(wrapper1));
  auto e2 = reinterpret_cast<uintptr_t>(event_of(wrapper2));
  return e1 == e2 ? 0 : e1 < e2 ? -1 : 1;
}

const custom_operations velk_threadstatus_ops = {"_threadstatus",
                                                 velk_threadstatus_finalize,
                                                 velk_threadstatus_compare,
                                                 nullptr,
                                                 nullptr,
                                                 nullptr,
                                                 nullptr,
                                                 nullptr};

value velk_threadstatus_new() {
  st_event ts = nullptr;
  velk_check_error(st_event_create(&ts), "Thread.create");
  value wrapper;
  try {
    wrapper = velk_alloc_custom(&velk_threadstatus_ops, sizeof(st_event), 0, 1);
  } catch (...) {
    // No block owns the event yet, so no finalizer would ever destroy it.
    st_event_destroy(ts);
    throw;
  }
  *static_cast<st_event *>(Data_custom_val(wrapper)) = ts;
  return wrapper;
}

void velk_threadstatus_reinit(value wrapper) {
  st_event_reinit(event_of(wrapper));
}

bool velk_is_threadstatus(value v) {
  return v != 0 && Is_block(v) && Tag_val(v) == Custom_tag &&
         Custom_ops_val(v) == &velk_threadstatus_ops;
}

void velk_threadstatus_terminate(value wrapper) {
  st_event_trigger(event_of(wrapper));
}

st_retcode velk_threadstatus_wait(value wrapper) {
  // The root keeps the block, and so the event it owns, alive for the whole wait.
  velk::Root wrapper_root(wrapper);
  st_event ts = event_of(wrapper);
  velk_enter_blocking_section();
  st_retcode retcode = st_event_wait(ts);
  velk_leave_blocking_section();
  return retcode;
}

// ---- Descriptors -----------------------------------------------------------------------------

value velk_thread_new_descriptor(value clos) {
  value mu = Val_unit;
  velk::Root clos_root(clos);
  velk::Root mu_root(mu);
  // The status block comes first, then the id: a failed event creation draws no id.
  mu = velk_threadstatus_new();
  uintnat id = thread_next_id.fetch_add(1, std::memory_order_seq_cst);
  return velk_alloc_3(0, Val_long(id), clos, mu);
}

VELK_EXPORT value velk_thread_self(value) {
  return require_running_thread("velk_thread_self")->descr;
}

VELK_EXPORT value velk_thread_id(value th) {
  if (!velk_is_thread_descriptor(th))
    velk_failwith("Thread.id: the argument is not a thread descriptor");
  return Field(th, 0);
}
