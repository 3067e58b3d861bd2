// SPDX-License-Identifier: MIT
// The uncaught-exception report names threads by their full id: ids are machine words, and a
// long-running process reaches ids that no 32-bit integer holds.
#include <string>

#include "lifecycle2_internal.hpp"
#include "lifecycle2_support.hpp"

namespace {

using namespace velk::test;

using ReportIdTest = LinkedThreadsTest;

TEST_F(ReportIdTest, IdsBeyond32BitsArePrintedAsTheProgramSeesThem) {
  const uintnat ids[] = {(1ull << 31) - 1, 1ull << 31, (1ull << 32) + 5, (1ull << 40)};
  value exn = velk_make_exception("Exit", Val_unit);
  velk::Root exn_root(exn);
  for (uintnat id : ids) {
    SCOPED_TRACE(std::to_string(id));
    thread_next_id.store(id, std::memory_order_seq_cst);
    std::string printed;
    intnat seen = -1;
    value t = velk_thread_new(velk::closure([&](value) {
      seen = Long_val(velk_thread_id(velk_thread_self(Val_unit)));
      StderrCapture capture;
      velk_thread_uncaught_exception(exn);
      printed = capture.take();
      return Val_unit;
    }));
    velk_thread_join(t);
    EXPECT_EQ(seen, static_cast<intnat>(id));
    EXPECT_EQ(printed, "Thread " + std::to_string(id) + " killed on uncaught exception Exit\n");
  }
}

} // namespace
