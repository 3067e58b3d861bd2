# SPDX-License-Identifier: MIT
# The velk benchmarks' workloads for Ruby (CRuby), whose threads share one VM lock (the GVL).
#
#     ruby ruby.rb WORKLOAD [ARG]
#
# Prints one JSON object per line: {"metric": name, "value": number}. The workloads:
#
#   c-loop DIR [alone] release + re-acquire of the GVL with no work, the blocking region of Ruby's
#                      own blocking calls (rb_thread_call_without_gvl of a function that does
#                      nothing), in a loop in C timed inside the loop (velk_gvl_loop, built by
#                      bench/peers/ext/build.py into DIR), in ns: with one other thread started
#                      and idle, as velk's process always has; "alone" without it
#   c-loop-count DIR N [alone]  the same loop N times, for callgrind (count.py) to count
#   uncontended        the same through Fiddle: a C call through Fiddle
#                      without the GVL (the default: rb_thread_call_without_gvl) minus the same
#                      call with need_gvl: true, in ns
#   contended N        N threads each making GVL-dropping C calls in a loop: calls per second and
#                      hand-overs of the GVL per second (a call after which another thread than
#                      the last one holds the GVL), raw and with the foreign call's own cost (the
#                      same call holding the GVL, timed in the same process) taken out
#   createjoin         Thread.new { } + join, in us
#   idle-memory N      resident memory per thread of N started threads blocked on a Queue, bytes
#   convoy SAMPLES     a thread sleeps 1 ms again and again while another spins in pure Ruby:
#                      how long after the sleep's end it runs again, p50 / p99 / max in ms
require 'fiddle'
require 'etc'
require 'json'

LIBC = Fiddle.dlopen(nil)
ABS_RELEASING = Fiddle::Function.new(LIBC['abs'], [Fiddle::TYPE_INT], Fiddle::TYPE_INT)
ABS_HOLDING = Fiddle::Function.new(LIBC['abs'], [Fiddle::TYPE_INT], Fiddle::TYPE_INT,
                                   need_gvl: true)
MALLOC_TRIM = Fiddle::Function.new(LIBC['malloc_trim'], [Fiddle::TYPE_SIZE_T], Fiddle::TYPE_INT)

def emit(metric, value)
  puts JSON.generate({ 'metric' => metric, 'value' => value })
  $stdout.flush
end

def now_ns
  Process.clock_gettime(Process::CLOCK_MONOTONIC, :nanosecond)
end

def per_call_ns(fn, calls)
  t0 = now_ns
  i = 0
  while i < calls
    fn.call(-3)
    i += 1
  end
  (now_ns - t0).to_f / calls
end

def uncontended
  calls = 100_000
  per_call_ns(ABS_RELEASING, calls / 10)
  # Each call allocates: a collection inside one loop and not the other would swamp the difference.
  GC.start
  GC.disable
  diffs = (0...9).map do |i|
    if i.even?
      released = per_call_ns(ABS_RELEASING, calls)
      held = per_call_ns(ABS_HOLDING, calls)
    else
      held = per_call_ns(ABS_HOLDING, calls)
      released = per_call_ns(ABS_RELEASING, calls)
    end
    released - held
  end
  GC.enable
  emit('uncontended_ns', diffs.sort[diffs.size / 2])
end

def with_idle_thread(alone)
  return yield if alone

  release = Queue.new
  idle = Thread.new { release.pop }
  Thread.pass until idle.status == 'sleep'
  begin
    yield
  ensure
    release << true
    idle.join
  end
end

def c_loop_module(dir)
  $LOAD_PATH.unshift(dir)
  require 'velk_gvl_loop'
end

def c_loop(dir, alone, calls = 1_000_000)
  c_loop_module(dir)
  ns = with_idle_thread(alone) do
    VelkGvlLoop.release_reacquire(calls / 10)
    Array.new(9) { VelkGvlLoop.release_reacquire(calls) }.sort[4]
  end
  emit(alone ? 'c_loop_alone_ns' : 'c_loop_ns', ns)
end

def c_loop_count(dir, calls, alone)
  c_loop_module(dir)
  with_idle_thread(alone) { VelkGvlLoop.release_reacquire(calls) }
  puts 'per=1'
end

def contended(threads, seconds = 1.0)
  stop = false
  counts = Array.new(threads, 0)
  handovers = Array.new(threads, 0)
  owner = [-1] # the thread that held the GVL at its last call's return
  ready = Queue.new
  go = Queue.new
  workers = (0...threads).map do |k|
    Thread.new do
      f = ABS_RELEASING
      n = 0
      h = 0
      ready << true
      go.pop
      until stop
        100.times do
          f.call(-3)
          # Between two calls this thread holds the GVL: the test and the store are one turn.
          if owner[0] != k
            h += 1 if owner[0] != -1
            owner[0] = k
          end
        end
        n += 100
      end
      counts[k] = n
      handovers[k] = h
    end
  end
  threads.times { ready.pop }
  t0 = now_ns
  threads.times { go << true }
  sleep seconds
  stop = true
  workers.each(&:join)
  elapsed = (now_ns - t0) * 1e-9
  ops = counts.sum
  # The call's own cost, paid with the GVL held, so one thread at a time.
  call_ns = per_call_loop_ns(ABS_HOLDING, 100_000)
  net = [elapsed - ops * call_ns * 1e-9, 1e-9].max
  emit('contended_ops_per_s', ops / elapsed)
  emit('contended_handovers_per_s', handovers.sum / elapsed)
  emit('contended_call_ns', call_ns)
  emit('contended_ops_per_s_net', ops / net)
  emit('contended_handovers_per_s_net', handovers.sum / net)
  emit('contended_fairness', counts.max.positive? ? counts.min.to_f / counts.max : 0)
end

# The contended loop's body, one thread, without releasing: per call, in ns.
def per_call_loop_ns(fn, calls)
  owner = [-1]
  k = 0
  t0 = now_ns
  (calls / 100).times do
    100.times do
      fn.call(-3)
      owner[0] = k if owner[0] != k
    end
  end
  (now_ns - t0).to_f / calls
end

def createjoin(seconds = 1.0)
  100.times { Thread.new {}.join }
  n = 0
  t0 = now_ns
  deadline = t0 + (seconds * 1e9).to_i
  while now_ns < deadline
    50.times { Thread.new {}.join }
    n += 50
  end
  emit('createjoin_us', (now_ns - t0) / 1e3 / n)
end

def resident_bytes
  File.read('/proc/self/statm').split[1].to_i * Etc.sysconf(Etc::SC_PAGESIZE)
end

def idle_memory(threads)
  release = Queue.new
  parked = Queue.new
  GC.start
  MALLOC_TRIM.call(0)
  before = resident_bytes
  workers = (0...threads).map do
    Thread.new do
      parked << true
      release.pop
    end
  end
  threads.times { parked.pop }
  after = resident_bytes
  threads.times { release << true }
  workers.each(&:join)
  emit('idle_bytes_per_thread', (after - before).to_f / threads)
end

def convoy(samples)
  stop = false
  spinner = Thread.new do
    x = 1
    x = (x * 6_364_136_223_846_793_005 + 1_442_695_040_888_963_407) & 0xFFFFFFFFFFFFFFFF until stop
  end
  # Let the spinner take the GVL first.
  Thread.pass
  lat = (0...samples).map do
    t0 = now_ns
    sleep 0.001
    now_ns - t0 - 1_000_000
  end
  stop = true
  spinner.join
  lat.sort!
  n = lat.size
  emit('convoy_p50_ms', lat[[n / 2, n - 1].min] / 1e6)
  emit('convoy_p99_ms', lat[[(n * 0.99).to_i, n - 1].min] / 1e6)
  emit('convoy_max_ms', lat[-1] / 1e6)
end

workload = ARGV[0]
if %w[c-loop c-loop-count].include?(workload)
  alone = ARGV[-1] == 'alone'
  rest = alone ? ARGV[1...-1] : ARGV[1..]
  workload == 'c-loop' ? c_loop(rest[0], alone) : c_loop_count(rest[0], rest[1].to_i, alone)
  exit 0
end
args = ARGV[1..].map(&:to_i)
case workload
when 'uncontended' then uncontended
when 'contended' then contended(*args)
when 'createjoin' then createjoin
when 'idle-memory' then idle_memory(*args)
when 'convoy' then convoy(*args)
when 'version' then emit('version', RUBY_VERSION)
else
  warn "unknown workload #{workload.inspect}"
  exit 2
end
