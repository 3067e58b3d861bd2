// SPDX-License-Identifier: MIT
// The demo's timeline: the recorder's events turned into turns on each domain's master lock, and
// the SVG picture of them. See timeline.hpp for the events used.
#include "timeline.hpp"

#include <errno.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <unordered_map>

namespace demo {

// The switch has no default, so compilers that check enum switches can warn when a new Kind lacks
// a label. A value outside the enum falls through to "?".
const char *kind_name(Kind k) {
  switch (k) {
  case Kind::main:
    return "main";
  case Kind::cpu:
    return "cpu";
  case Kind::sleeper:
    return "sleep";
  case Kind::reader:
    return "pipe";
  case Kind::yielder:
    return "yield";
  }
  return "?";
}

// `other` and `count` share the final return: `count` is the size of the per-cause arrays and also
// serves the analyzer as its "no cause" value, so it has no name of its own.
const char *cause_name(Cause c) {
  switch (c) {
  case Cause::tick:
    return "tick";
  case Cause::blocking:
    return "blocking section";
  case Cause::yield:
    return "yield";
  case Cause::end:
    return "thread end";
  case Cause::start:
    return "domain start";
  case Cause::other:
  case Cause::count:
    break;
  }
  return "other";
}

// ---- Recording ---------------------------------------------------------------------------

Recording::Recording() {
  // Room for 65,536 events up front, so the vector does not reallocate inside listen() until a run
  // has recorded more than that.
  events_.reserve(size_t(1) << 16);
}

// Runs under the recorder's lock for every event; keeps what the timeline needs.
void Recording::listen(const velk_event &ev) {
  // The switch both counts and filters: kinds that break out of it are stored below, and any other
  // kind returns before the mutex is taken. The live counters are bumped before the size check, so
  // they keep advancing after the buffer is full.
  switch (ev.kind) {
  case VELK_EV_ACQUIRE_DOMAIN_LOCK:
  case VELK_EV_EXTERNAL_INTERRUPT_HOOK:
  case VELK_EV_ENTER_BLOCKING_SECTION:
    // The domain number indexes the fixed `live` array. An event from a domain outside 0..7 skips
    // the counter but is still stored.
    if (ev.domain >= 0 && ev.domain < max_domains) {
      DomainCounts &c = live[ev.domain];
      auto &counter = ev.kind == VELK_EV_ACQUIRE_DOMAIN_LOCK       ? c.acquires
                      : ev.kind == VELK_EV_EXTERNAL_INTERRUPT_HOOK ? c.ticks
                                                                   : c.blocking;
      counter.fetch_add(1, std::memory_order_relaxed);
    }
    break;
  case VELK_EV_GC_START:
    collections.fetch_add(1, std::memory_order_relaxed);
    break;
  case VELK_EV_RELEASE_DOMAIN_LOCK:
  case VELK_EV_MEMPROF_ENTER_THREAD:
  case VELK_EV_INIT_DOMAIN_SELF:
  case VELK_EV_GC_END:
  case VELK_EV_USER:
    break;
  default:
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // At 1 << 22 (4,194,304) events the newest ones are discarded and counted, so a full recording
  // keeps its beginning and loses its end.
  if (events_.size() >= max_events) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  events_.push_back(ev);
}

// Hands the buffer over by move instead of copying it, so a second call should not expect to find
// the same events.
std::vector<velk_event> Recording::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::move(events_);
}

// ---- Analysis ------------------------------------------------------------------------------

namespace {

// Lies just past the last real cause, so `marker` can hold either a Cause or "nothing seen yet" in
// one int.
constexpr int no_cause = int(Cause::count);

// What the analyzer knows about one thread at the current point of the replay. `holding`,
// `blocked` and `wants` each mark an open interval whose start is in the matching field; closing
// the interval appends a Turn or Span to the thread's Track.
struct ThreadState {
  bool holding = false;
  uint64_t turn_start = 0;
  Cause turn_how = Cause::start;
  int marker = no_cause; // the last hint since the turn began of why it will end
  bool in_yield = false;
  bool blocked = false;
  uint64_t blocked_start = 0;
  bool wants = false;
  uint64_t want_start = 0;
  int joining = -1; // slot being joined
  bool ended = false;
};

// Per-domain lock state. `last_release` carries the cause of one thread's release to the next
// thread's turn; it begins as `start`, which is how a domain's first turn gets that label.
struct DomainState {
  int holder = -1;
  Cause last_release = Cause::start;
};

// Replays the events once, in order, as a small state machine per thread and per domain. Call
// feed() for each event and then finish() once, since finish() moves the result out. `tracks` and
// `st_` are indexed by position in the thread list, `domains` and `ds_` by the dense index from
// `domain_index_`.
class Analyzer {
public:
  Analyzer(const std::vector<std::unique_ptr<ThreadInfo>> &threads, uint64_t t0)
      : t0_(t0), st_(threads.size()) {
    for (const auto &t : threads) {
      Track tr;
      tr.info = t.get();
      tl_.tracks.push_back(tr);
      // Events name threads by recorder number, so this map leads back to the slot. The slot is
      // then used as an index into `st_` and `tracks`, so it must equal the thread's position in
      // the list. A thread that still has -1 gets no entry and its events are skipped.
      int rec = t->recorder.load();
      if (rec >= 0)
        by_recorder_[rec] = t->slot;
      int d = t->domain.load();
      if (d >= 0 && domain_index_.count(d) == 0) {
        // The map serves first as a set of the ids in use; the zero is a placeholder until the
        // domains are sorted. With ids 2 and 0, sorting gives 0, 2 and the final indexes are 0 for
        // domain 0 and 1 for domain 2.
        domain_index_[d] = 0;
      }
    }
    for (auto &[id, index] : domain_index_) {
      (void)index;
      DomainSummary s;
      s.id = id;
      tl_.domains.push_back(s);
    }
    std::sort(tl_.domains.begin(), tl_.domains.end(),
              [](const DomainSummary &a, const DomainSummary &b) { return a.id < b.id; });
    for (size_t i = 0; i < tl_.domains.size(); ++i)
      domain_index_[tl_.domains[i].id] = int(i);
    ds_.resize(tl_.domains.size());
  }

  void feed(const velk_event &ev) {
    // Times become offsets from t0. The guard stops the unsigned subtraction from wrapping: events
    // stamped before t0 are kept, but all land at 0.
    uint64_t t = ev.time_ns > t0_ ? ev.time_ns - t0_ : 0;
    last_ = std::max(last_, t);
    // Collections are handled before the thread lookup, so they count even when the thread that
    // reports them is not one of the demo's. An end without a start is ignored, and a collection
    // still open when the events run out is not recorded.
    if (ev.kind == VELK_EV_GC_START) {
      gc_open_ = true;
      gc_start_ = t;
      return;
    }
    if (ev.kind == VELK_EV_GC_END) {
      if (gc_open_)
        tl_.collections.push_back({gc_start_, t});
      gc_open_ = false;
      return;
    }
    auto it = by_recorder_.find(ev.thread);
    if (it == by_recorder_.end())
      return; // a thread of the runtime or the library: tick, backup, ...
    int i = it->second;
    ThreadState &s = st_[i];
    switch (ev.kind) {
    case VELK_EV_ACQUIRE_DOMAIN_LOCK:
      begin_turn(i, t);
      break;
    // An acquisition and this event may both arrive for the same turn. begin_turn() ignores the
    // second, so the turn keeps the earlier start time.
    case VELK_EV_MEMPROF_ENTER_THREAD:
      // The thread's own state entered: its turn has begun (a domain's first turn has no
      // acquisition of the master lock: the lock is made held by the domain's thread).
      if (ev.arg == tl_.tracks[i].info->memprof.load())
        begin_turn(i, t);
      break;
    case VELK_EV_RELEASE_DOMAIN_LOCK:
      end_turn(i, t, release_cause(s));
      break;
    case VELK_EV_EXTERNAL_INTERRUPT_HOOK:
      if (ev.arg == 0)
        s.marker = int(Cause::tick);
      break;
    case VELK_EV_ENTER_BLOCKING_SECTION:
      // Markers overwrite each other until the release. A tick followed by a blocking section
      // before the lock is given up therefore counts as blocking.
      s.marker = int(Cause::blocking);
      break;
    case VELK_EV_INIT_DOMAIN_SELF:
      s.wants = true;
      s.want_start = t;
      break;
    case VELK_EV_USER:
      user_mark(i, t, ev.arg);
      break;
    default:
      break;
    }
  }

  // Closes whatever is still open at the time of the last event. A turn cut off this way adds to
  // the held time but not to `gave`, because no release was seen.
  Timeline finish() {
    for (size_t i = 0; i < st_.size(); ++i) {
      ThreadState &s = st_[i];
      Track &tr = tl_.tracks[i];
      if (s.holding) {
        tr.turns.push_back({s.turn_start, last_, s.turn_how, Cause::other});
        tr.held_ns += last_ - s.turn_start;
        domain_of(int(i)).held_ns += last_ - s.turn_start;
      }
      if (s.blocked)
        tr.blocked.push_back({s.blocked_start, last_});
      if (s.wants)
        close_wait(int(i), last_);
    }
    tl_.duration_ns = last_;
    return std::move(tl_);
  }

private:
  DomainSummary &domain_of(int i) { return tl_.domains[dindex(i)]; }
  // at() throws for a domain the constructor did not index, so a thread's `domain` must be set
  // before the analysis and stay unchanged during it.
  int dindex(int i) { return domain_index_.at(tl_.tracks[i].info->domain.load()); }

  // The marker decides when there is one. begin_turn() clears it, so `in_yield` covers a thread
  // that got the lock and released it again before its yield_end mark.
  static Cause release_cause(const ThreadState &s) {
    if (s.marker != no_cause)
      return Cause(s.marker);
    return s.in_yield ? Cause::yield : Cause::other;
  }

  // Requires `wants` to be set, since `want_start` is meaningless otherwise.
  void close_wait(int i, uint64_t t) {
    ThreadState &s = st_[i];
    Track &tr = tl_.tracks[i];
    tr.waiting.push_back({s.want_start, t});
    tr.longest_wait_ns = std::max(tr.longest_wait_ns, t - s.want_start);
    s.wants = false;
  }

  // Opens a turn and closes the blocked or waiting interval that led to it. The turn takes its
  // `how` from the domain's last release, so the previous holder's release must already have been
  // fed. For example, a release caused by a tick at 50 ms makes the next thread's turn at 51 ms a
  // `tick` turn.
  void begin_turn(int i, uint64_t t) {
    ThreadState &s = st_[i];
    if (s.holding)
      return;
    DomainState &d = ds_[dindex(i)];
    if (d.holder >= 0 && d.holder != i) {
      // Two holders at once would be a broken master lock; close the other turn here.
      domain_of(i).overlaps++;
      ThreadState &h = st_[d.holder];
      Track &htr = tl_.tracks[d.holder];
      htr.turns.push_back({h.turn_start, t, h.turn_how, Cause::other});
      htr.held_ns += t - h.turn_start;
      h.holding = false;
    }
    if (s.blocked) {
      tl_.tracks[i].blocked.push_back({s.blocked_start, t});
      s.blocked = false;
    }
    if (s.wants)
      close_wait(i, t);
    s.holding = true;
    s.turn_start = t;
    s.turn_how = d.last_release;
    // Hints and a pending join belong to the time before this turn; left in place, they would
    // mislabel its release.
    s.marker = no_cause;
    s.joining = -1;
    d.holder = i;
    tl_.tracks[i].got[int(s.turn_how)]++;
    domain_of(i).turns[int(s.turn_how)]++;
  }

  void end_turn(int i, uint64_t t, Cause cause) {
    ThreadState &s = st_[i];
    // Without an open turn there is no start time to measure from. This can be a release whose
    // beginning was not recorded, or one whose turn begin_turn() already closed as an overlap. It
    // is only counted, and the domain's `last_release` stays as it was.
    if (!s.holding) {
      tl_.unknown_releases++;
      return;
    }
    Track &tr = tl_.tracks[i];
    tr.turns.push_back({s.turn_start, t, s.turn_how, cause});
    tr.held_ns += t - s.turn_start;
    tr.gave[int(cause)]++;
    domain_of(i).held_ns += t - s.turn_start;
    DomainState &d = ds_[dindex(i)];
    d.last_release = cause;
    d.holder = -1;
    s.holding = false;
    // The cause decides what the thread does next. After a blocking section it is blocked until a
    // wake mark, the end of the thread it joins, or its next turn. After an end it wants nothing
    // more. After a tick, a yield or an unexplained release it wants the lock again at once.
    switch (cause) {
    case Cause::blocking:
      if (s.joining >= 0 && st_[s.joining].ended) {
        // Joining a thread that has already ended: the join wants the lock back at once.
        s.wants = true;
        s.want_start = t;
      } else {
        s.blocked = true;
        s.blocked_start = t;
      }
      break;
    case Cause::end:
      s.ended = true;
      // Whoever joins this thread now wants the lock back.
      for (size_t j = 0; j < st_.size(); ++j) {
        ThreadState &o = st_[j];
        // The joiner's blocked time ends here and its wait begins. If thread 0 blocked at 10 ms to
        // join this one, which ends at 30 ms, and gets the lock at 31 ms, it shows blocked 10 to
        // 30 and waiting 30 to 31.
        if (o.joining == i && o.blocked && !o.holding) {
          tl_.tracks[j].blocked.push_back({o.blocked_start, t});
          o.blocked = false;
          o.wants = true;
          o.want_start = t;
        }
      }
      break;
    default:
      s.wants = true;
      s.want_start = t;
      break;
    }
  }

  void user_mark(int i, uint64_t t, uintnat arg) {
    // The top byte tells the demo's marks from other user events. The next byte is the mark and
    // the low 32 bits are the payload, so a join of slot 3 arrives as 0x7e07000000000003.
    if ((arg >> 56) != mark_tag)
      return;
    auto m = Mark((arg >> 48) & 0xff);
    unsigned payload = unsigned(arg & 0xffffffffu);
    ThreadState &s = st_[i];
    switch (m) {
    case Mark::registered:
      begin_turn(i, t); // the thread already ran before the recording began
      break;
    case Mark::wake:
      // Splits the time off the lock in two: before the wake the thread was blocked by its call,
      // after it the thread is waiting for the lock.
      if (s.blocked) {
        tl_.tracks[i].blocked.push_back({s.blocked_start, t});
        s.blocked = false;
      }
      s.wants = true;
      s.want_start = t;
      break;
    case Mark::yield_begin:
      s.marker = int(Cause::yield);
      s.in_yield = true;
      break;
    case Mark::yield_end:
      s.in_yield = false;
      break;
    case Mark::end:
      s.marker = int(Cause::end);
      break;
    case Mark::join:
      // The payload later indexes `st_`, so a slot outside the list is dropped here.
      if (payload < st_.size())
        s.joining = int(payload);
      break;
    case Mark::begin:
      break;
    }
  }

  uint64_t t0_;
  uint64_t last_ = 0;
  Timeline tl_;
  std::vector<ThreadState> st_;
  std::vector<DomainState> ds_;
  std::unordered_map<int, int> by_recorder_;
  std::unordered_map<int, int> domain_index_;
  bool gc_open_ = false;
  uint64_t gc_start_ = 0;
};

} // namespace

Timeline analyze(const std::vector<velk_event> &events,
                 const std::vector<std::unique_ptr<ThreadInfo>> &threads) {
  // Falls back to the first event when there is no begin mark. Events before the mark are still
  // fed, because they establish who holds each lock when the timeline starts.
  uint64_t t0 = events.empty() ? 0 : events.front().time_ns;
  for (const velk_event &ev : events) {
    if (ev.kind == VELK_EV_USER && ev.arg == mark_arg(Mark::begin)) {
      t0 = ev.time_ns;
      break;
    }
  }
  Analyzer a(threads, t0);
  for (const velk_event &ev : events)
    a.feed(ev);
  return a.finish();
}

// ---- The picture -----------------------------------------------------------------------------

namespace {

// Colours a turn by what freed the lock before it, not by how it ended. `other` gets the red of
// the default case, which the legend does not list.
const char *cause_color(Cause c) {
  switch (c) {
  case Cause::tick:
    return "#3b6fb6";
  case Cause::blocking:
    return "#3f9e4d";
  case Cause::yield:
    return "#e8871e";
  case Cause::end:
    return "#9b59b6";
  case Cause::start:
    return "#8c8c8c";
  default:
    return "#d62728";
  }
}

// Pixels. The plot is 1280 - 150 - 24 = 1106 wide, with the thread labels in the left margin.
constexpr double width = 1280, left = 150, right = 24;
constexpr double lane_h = 16, lane_gap = 5, group_gap = 16, header_h = 20;
constexpr const char *blocked_color = "#b9b9b9";
constexpr const char *waiting_color = "#e6a3a3";

// A step for the labelled axis ticks: about a dozen labels over the run.
double axis_step_ms(double duration_ms) {
  static const double steps[] = {1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000, 2000, 5000};
  for (double s : steps)
    if (duration_ms / s <= 14)
      return s;
  return 10000;
}

// Thin writer over a FILE it does not own; write_svg() opens and closes it. Only the content of
// text() is escaped. `extra` and `attrs` go into the tag as they are and must start with a space.
class Svg {
public:
  explicit Svg(FILE *f) : f_(f) {}
  void rect(double x, double y, double w, double h, const char *fill, const char *extra = "") {
    fprintf(f_, "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\"%s/>\n", x,
            y, w, h, fill, extra);
  }
  void line(double x1, double y1, double x2, double y2, const char *stroke, double w) {
    fprintf(f_,
            "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"%s\" "
            "stroke-width=\"%.2f\"/>\n",
            x1, y1, x2, y2, stroke, w);
  }
  void text(double x, double y, const std::string &s, const char *attrs = "") {
    fprintf(f_, "<text x=\"%.2f\" y=\"%.2f\"%s>", x, y, attrs);
    for (char c : s) {
      if (c == '<')
        fputs("&lt;", f_);
      else if (c == '>')
        fputs("&gt;", f_);
      else if (c == '&')
        fputs("&amp;", f_);
      else
        fputc(c, f_);
    }
    fputs("</text>\n", f_);
  }
  FILE *file() { return f_; }

private:
  FILE *f_;
};

} // namespace

namespace {

// The lanes of one panel: a time window of the run, drawn over the whole plot width.
struct Panel {
  uint64_t from, to; // ns since the start of the run
  std::string title;
};

// The height a panel takes.
double panel_height(const Timeline &tl) {
  double h = 22 + 16; // title, collections strip
  for (const DomainSummary &d : tl.domains) {
    h += header_h;
    for (const Track &tr : tl.tracks)
      if (tr.info->domain.load() == d.id)
        h += lane_h + lane_gap;
    h += group_gap;
  }
  return h - group_gap + 4 + 44; // axis
}

// Draws `p` from `top`; `mark` (if to > from) is a window to outline (the zoomed one).
void draw_panel(Svg &svg, const Timeline &tl, const Panel &p, double top, const Panel *mark) {
  const double plot_w = width - left - right;
  // At least 1 ms, which keeps the scale finite for an empty or very short run. A 400 ms window
  // gives 1106 / 400 = 2.765 pixels per ms.
  const double span_ms = std::max(1.0, double(p.to - p.from) / 1e6);
  const double scale = plot_w / span_ms; // px per ms
  auto x_of = [&](uint64_t ns) {
    ns = std::clamp(ns, p.from, p.to);
    return left + double(ns - p.from) / 1e6 * scale;
  };
  auto visible = [&](uint64_t a, uint64_t b) { return b >= p.from && a <= p.to; };
  // A bar of at least `min_w` pixels, so that the shortest turns still show.
  auto bar = [&](uint64_t a, uint64_t b, double y, double h, const char *fill, double min_w) {
    // The check is needed because x_of() clamps to the window: a span wholly outside it would
    // otherwise appear as a sliver of `min_w` at the edge. Spans that cross an edge are cut there.
    if (visible(a, b))
      svg.rect(x_of(a), y, std::max(min_w, x_of(b) - x_of(a)), h, fill);
  };

  svg.text(16, top + 14, p.title, " font-weight=\"bold\" fill=\"#333333\"");
  const double gc_y = top + 22, gc_h = 6;
  double y = gc_y + gc_h + 10;
  struct Lane {
    const Track *track;
    double y;
  };
  std::vector<Lane> lanes;
  std::vector<std::pair<int, double>> headers; // domain id, y of its header
  for (const DomainSummary &d : tl.domains) {
    headers.push_back({d.id, y});
    y += header_h;
    for (const Track &tr : tl.tracks) {
      if (tr.info->domain.load() != d.id)
        continue;
      lanes.push_back({&tr, y});
      y += lane_h + lane_gap;
    }
    y += group_gap;
  }
  const double plot_top = gc_y, plot_bottom = y - group_gap + 4;

  // Grid: a faint line every tick period (50 ms) when there is room, and labelled steps.
  const double first_ms = double(p.from) / 1e6;
  // Six pixels per 50 ms is reached for windows up to about 9.2 s; beyond that the lines would run
  // together.
  if (50 * scale >= 6) {
    for (double ms = ceil(first_ms / 50) * 50; ms <= first_ms + span_ms; ms += 50) {
      double x = left + (ms - first_ms) * scale;
      svg.line(x, plot_top, x, plot_bottom, "#efefef", 1);
    }
  }
  const double step = axis_step_ms(span_ms);
  // Starts at the first multiple of the step inside the window, so labels are round times of the
  // run and not offsets into the window. The tiny tolerance keeps the last label when rounding
  // puts it just past the end.
  for (double ms = ceil(first_ms / step) * step; ms <= first_ms + span_ms + 1e-9; ms += step) {
    double x = left + (ms - first_ms) * scale;
    svg.line(x, plot_top, x, plot_bottom + 4, "#d0d0d0", 1);
    char label[32];
    snprintf(label, sizeof label, "%.0f", ms);
    svg.text(x, plot_bottom + 18, label, " text-anchor=\"middle\" fill=\"#444444\"");
  }
  svg.text(left + plot_w / 2, plot_bottom + 36, "time since the start of the run (ms)",
           " text-anchor=\"middle\" fill=\"#444444\"");

  svg.text(left - 8, gc_y + gc_h, "collections",
           " text-anchor=\"end\" font-size=\"10\" fill=\"#666666\"");
  for (const Span &s : tl.collections)
    bar(s.start, s.end, gc_y, gc_h, "#555555", 1.0);

  for (auto &[id, hy] : headers) {
    char label[32];
    snprintf(label, sizeof label, "domain %d", id);
    svg.text(16, hy + 14, label, " font-weight=\"bold\"");
    svg.line(left, hy + 17, left + plot_w, hy + 17, "#dddddd", 1);
  }

  for (const Lane &lane : lanes) {
    const Track &tr = *lane.track;
    char label[64];
    snprintf(label, sizeof label, "#%ld %s", tr.info->id.load(), kind_name(tr.info->kind));
    svg.text(left - 8, lane.y + lane_h - 4, label, " text-anchor=\"end\"");
    svg.rect(left, lane.y, plot_w, lane_h, "#f7f7f7");
    double mid = lane.y + lane_h / 2;
    // Thin bars first and full-height turns last, so a short turn widened to one pixel stays
    // visible over the neighbouring wait or blocked bar.
    for (const Span &s : tr.waiting)
      bar(s.start, s.end, mid - 1, 2, waiting_color, 0.5);
    for (const Span &s : tr.blocked)
      bar(s.start, s.end, mid - 3, 6, blocked_color, 0.5);
    for (const Turn &t : tr.turns)
      bar(t.start, t.end, lane.y, lane_h, cause_color(t.how), 1.0);
  }

  if (mark != nullptr && mark->to > mark->from) {
    double x0 = x_of(mark->from), x1 = x_of(mark->to);
    fprintf(svg.file(),
            "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"none\" "
            "stroke=\"#222222\" stroke-width=\"1.5\" stroke-dasharray=\"5,3\"/>\n",
            x0, plot_top - 3, x1 - x0, plot_bottom - plot_top + 6);
  }
}

} // namespace

bool write_svg(const Timeline &tl, const Caption &caption, const std::string &path) {
  FILE *f = fopen(path.c_str(), "w");
  if (f == nullptr)
    return false;
  Svg svg(f);

  // The whole run, and, when the run is long enough, a window of 400 ms near its middle where
  // each turn is wide enough to see its order.
  Panel whole{0, std::max<uint64_t>(tl.duration_ns, 1), "the whole run"};
  Panel zoom{0, 0, ""};
  const uint64_t zoom_ns = 400'000'000;
  if (tl.duration_ns >= 3 * zoom_ns) {
    // Starts two fifths into the run, rounded down to 100 ms. A run of 1370 ms gives 548, so the
    // window is 500 to 900 ms. The minimum length of 1200 ms guarantees that the window ends
    // before the run does.
    zoom.from = tl.duration_ns * 2 / 5 / 100'000'000 * 100'000'000;
    zoom.to = zoom.from + zoom_ns;
    char title[96];
    snprintf(title, sizeof title, "zoom: %.0f to %.0f ms", double(zoom.from) / 1e6,
             double(zoom.to) / 1e6);
    zoom.title = title;
  }
  const double legend_y = 62, first_top = 92, ph = panel_height(tl);
  const bool zoomed = zoom.to > zoom.from;
  const double height = first_top + ph * (zoomed ? 2 : 1) + 8;

  fprintf(f,
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
          "viewBox=\"0 0 %.0f %.0f\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\" "
          "font-size=\"12\">\n",
          width, height, width, height);
  svg.rect(0, 0, width, height, "#ffffff");
  svg.text(16, 26, caption.title, " font-size=\"17\" font-weight=\"bold\"");
  svg.text(16, 45, caption.subtitle, " fill=\"#444444\"");

  // Legend.
  double lx = 16;
  const Cause shown[] = {Cause::tick, Cause::blocking, Cause::yield, Cause::end, Cause::start};
  svg.text(lx, legend_y + 10, "turn on the lock, after:", " fill=\"#444444\"");
  lx += 150;
  for (Cause c : shown) {
    svg.rect(lx, legend_y, 22, 12, cause_color(c));
    std::string label = c == Cause::tick ? "tick preemption" : cause_name(c);
    svg.text(lx + 27, legend_y + 10, label);
    // Advances by an estimated 6.7 pixels per character, as the real text width is not known here.
    // "tick preemption" has 15 characters and takes 27 + 100.5 + 18 = 145.5 pixels.
    lx += 27 + 6.7 * double(label.size()) + 18;
  }
  svg.rect(lx, legend_y + 3, 22, 6, blocked_color);
  svg.text(lx + 27, legend_y + 10, "in a blocking section");
  lx += 27 + 150;
  svg.rect(lx, legend_y + 5, 22, 2, waiting_color);
  svg.text(lx + 27, legend_y + 10, "waiting for the lock");
  lx += 27 + 145;
  svg.rect(lx, legend_y + 3, 22, 6, "#555555");
  svg.text(lx + 27, legend_y + 10, "collection");

  draw_panel(svg, tl, whole, first_top, zoomed ? &zoom : nullptr);
  if (zoomed)
    draw_panel(svg, tl, zoom, first_top + ph, nullptr);

  fputs("</svg>\n", f);
  // Output is buffered, so a full disk may show only when fclose() flushes. Both results are
  // needed, and the file is closed even after an earlier write error.
  bool ok = !ferror(f);
  if (fclose(f) != 0)
    ok = false;
  return ok;
}

} // namespace demo
