#include "base/runtime.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/check.h"
#include "base/sanitizers.h"
#include "base/signal_stack.h"

#if defined(KELVANE_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif
#if defined(KELVANE_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace kelvane::base::runtime {

struct Task;

}  // namespace kelvane::base::runtime

#if defined(__x86_64__)
#define KELVANE_TASKS_SUPPORTED 1
// Saves the callee-saved registers and the floating-point control words on the current stack, stores its pointer
// in *save and continues on the stack `to` (made by this function or by newTaskStack).
extern "C" void kelvane_task_switch(void** save, void* to);
extern "C" [[noreturn]] void kelvane_task_main(kelvane::base::runtime::Task* t);
__asm__(
    ".text\n"
    ".globl kelvane_task_switch\n"
    ".hidden kelvane_task_switch\n"
    ".type kelvane_task_switch,@function\n"
    "kelvane_task_switch:\n"
    "    pushq %rbp\n"
    "    pushq %rbx\n"
    "    pushq %r12\n"
    "    pushq %r13\n"
    "    pushq %r14\n"
    "    pushq %r15\n"
    "    subq $8, %rsp\n"
    "    stmxcsr (%rsp)\n"
    "    fnstcw 4(%rsp)\n"
    "    movq %rsp, (%rdi)\n"
    "    movq %rsi, %rsp\n"
    "    ldmxcsr (%rsp)\n"
    "    fldcw 4(%rsp)\n"
    "    addq $8, %rsp\n"
    "    popq %r15\n"
    "    popq %r14\n"
    "    popq %r13\n"
    "    popq %r12\n"
    "    popq %rbx\n"
    "    popq %rbp\n"
    "    ret\n"
    ".size kelvane_task_switch,.-kelvane_task_switch\n"
    ".type kelvane_task_entry,@function\n"
    "kelvane_task_entry:\n"
    "    movq %rbx, %rdi\n"
    "    xorl %ebp, %ebp\n"
    "    call kelvane_task_main\n"
    "    ud2\n"
    ".size kelvane_task_entry,.-kelvane_task_entry\n");
extern "C" void kelvane_task_entry();
#endif

namespace kelvane::base::runtime {

namespace {

long futex(std::atomic<std::uint32_t>* w, int op, std::uint32_t val, const timespec* ts) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the atomic is the futex word
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(w), op, val, ts, nullptr, FUTEX_BITSET_MATCH_ANY);
}

timespec absTime(Clock::time_point t) {
    // steady_clock is CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET's absolute time-out.
    const auto ns =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// A task's stack: big enough for the deepest call chains of the handlers (a TLS handshake, a JSON document), and
// only touched pages count. A guard page below it turns an overflow into a crash report.
// A sanitizer's frames are several times larger.
#if defined(KELVANE_ASAN) || defined(KELVANE_TSAN)
constexpr std::size_t kStackSize = std::size_t{4} * 1024 * 1024;
#else
constexpr std::size_t kStackSize = std::size_t{1} * 1024 * 1024;
#endif
// Free stacks kept for the next tasks: a steady load of many short tasks (a stream each) must not map and unmap a
// stack per task. The surplus of a burst is unmapped as its tasks end, and after it only a few per worker stay.
constexpr std::size_t kCachedStacks = 1024;
constexpr std::size_t kCachedStacksAfterBurstPerWorker = 16;
// How long a busy worker runs tasks before it looks at the sockets again.
constexpr auto kPollEvery = std::chrono::microseconds(500);
// A worker that ran the same task this long while no other worker was free is taken to be stuck (a blocking
// call outside base, a long computation), and a worker is added so that the other tasks go on.
constexpr auto kStuckAfter = std::chrono::milliseconds(10);
constexpr auto kIdleWatch = std::chrono::milliseconds(200);
// Extra workers end after this long without work.
constexpr auto kExtraIdle = std::chrono::milliseconds(100);
constexpr std::size_t kMaxWorkers = 256;

std::size_t pageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

enum : int { kRunnable, kRunning, kParking, kParked, kWokenEarly };

struct Task {
    void* sp = nullptr;
    char* mapping = nullptr;  // the whole mapping, guard page first
    std::size_t mappingSize = 0;
    std::function<void()> fn;
    std::atomic<int> state{kRunnable};
    Task* next = nullptr;      // in the run queue
    Task* livePrev = nullptr;  // among the live tasks (for a debugger)
    Task* liveNext = nullptr;
    bool done = false;
#if defined(KELVANE_TSAN)
    void* tsan = nullptr;
#endif
#if defined(KELVANE_ASAN)
    void* asanFake = nullptr;
#endif
    [[nodiscard]] char* stackLow() const { return mapping + pageSize(); }
    [[nodiscard]] char* stackHigh() const { return reinterpret_cast<char*>(const_cast<Task*>(this)); }
    // The stack and the record above it: a task not yet started holds its function's captures only from `fn`.
    [[nodiscard]] std::size_t rootBytes() const { return static_cast<std::size_t>(mapping + mappingSize - stackLow()); }
};

namespace {

struct Worker {
    void* sp = nullptr;  // the worker's own stack while a task runs
    Task* current = nullptr;
    bool extra = false;
#if defined(KELVANE_TSAN)
    void* tsan = nullptr;
#endif
#if defined(KELVANE_ASAN)
    void* asanFake = nullptr;
    const void* asanBottom = nullptr;
    std::size_t asanSize = 0;
#endif
};

thread_local Worker* tWorker = nullptr;

// Read anew after every switch: a task may resume on another worker, and a thread-local's address computed before
// a switch would be the old thread's.
[[gnu::noinline]] Worker* currentWorker() noexcept {
    Worker* w = tWorker;
    __asm__ volatile("" : "+r"(w));
    return w;
}

}  // namespace

struct Runtime {
    static Runtime& Get() {
        static auto* rt = new Runtime();  // never destroyed: workers run until the process ends
        return *rt;
    }

    Runtime() : cores_(UsableCores()) {
        BoundHeapArenas(cores_);
        epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
        wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        KELVANE_CHECK(epfd_ >= 0 && wakeFd_ >= 0, "tasks: cannot make the poller's descriptors");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeTag;
        KELVANE_CHECK(::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev) == 0, "tasks: cannot watch the wake-up");
        for (std::size_t i = 0; i < cores_; ++i) {
            startWorker(false);
        }
        std::thread([this] {
            blockProcessSignals();
            watch();
        }).detach();
    }

    // --- tasks

    void start(std::function<void()> fn) {
        Task* t = newTask();
        t->fn = std::move(fn);
        {
            std::lock_guard lock(stacksMu_);
            t->liveNext = liveTasks_;
            t->livePrev = nullptr;
            if (liveTasks_ != nullptr) {
                liveTasks_->livePrev = t;
            }
            liveTasks_ = t;
        }
        burst_.Rose(live_.fetch_add(1, std::memory_order_relaxed) + 1);
        enqueue(t);
    }

    Task* newTask() {
        Task* t = nullptr;
        {
            std::lock_guard lock(stacksMu_);
            if (!freeStacks_.empty()) {
                t = freeStacks_.back();
                freeStacks_.pop_back();
            }
        }
        if (t == nullptr) {
            const std::size_t size = kStackSize + pageSize();
            void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
            KELVANE_CHECK(m != MAP_FAILED, "tasks: cannot map a stack");
            (void)::mprotect(m, pageSize(), PROT_NONE);
            // Small pages only: a huge page would make the first touch of a stack cost megabytes.
            (void)::madvise(m, size, MADV_NOHUGEPAGE);
            auto* mapping = static_cast<char*>(m);
            // The task's record sits at the top of its stack, aligned for it.
            auto top = reinterpret_cast<std::uintptr_t>(mapping + size) - sizeof(Task);
            top &= ~std::uintptr_t{63};
            t = new (reinterpret_cast<void*>(top)) Task();  // NOLINT(performance-no-int-to-ptr)
            t->mapping = mapping;
            t->mappingSize = size;
#if defined(KELVANE_ASAN)
            // What a parked or queued task alone holds is reachable, as it is from a parked thread's stack.
            __lsan_register_root_region(t->stackLow(), t->rootBytes());
#endif
        }
        t->done = false;
        t->next = nullptr;
        t->state.store(kRunnable, std::memory_order_relaxed);
#if defined(KELVANE_TASKS_SUPPORTED)
        // The first switch to the task returns into kelvane_task_entry with the task in rbx.
        auto s = reinterpret_cast<std::uintptr_t>(t->stackHigh()) & ~std::uintptr_t{15};
        s -= 16;
        auto* frame = reinterpret_cast<std::uint64_t*>(s - 64);  // NOLINT(performance-no-int-to-ptr)
        std::uint32_t mxcsr = 0x1F80;
        std::uint16_t fpucw = 0x037F;
        std::memcpy(&frame[0], &mxcsr, sizeof mxcsr);
        std::memcpy(reinterpret_cast<char*>(&frame[0]) + 4, &fpucw, sizeof fpucw);
        frame[1] = frame[2] = frame[3] = frame[4] = 0;  // r15 r14 r13 r12
        frame[5] = reinterpret_cast<std::uint64_t>(t);  // rbx
        frame[6] = 0;                                   // rbp
        frame[7] = reinterpret_cast<std::uint64_t>(&kelvane_task_entry);
        t->sp = frame;
#endif
#if defined(KELVANE_TSAN)
        t->tsan = __tsan_create_fiber(0);
#endif
        return t;
    }

    void recycle(Task* t) {
#if defined(KELVANE_ASAN)
        // What the ended task's frames left poisoned must not trip the next task on this stack.
        ASAN_UNPOISON_MEMORY_REGION(t->stackLow(), static_cast<std::size_t>(t->stackHigh() - t->stackLow()));
#endif
#if defined(KELVANE_TSAN)
        __tsan_destroy_fiber(t->tsan);
        t->tsan = nullptr;
#endif
        live_.fetch_sub(1, std::memory_order_relaxed);
        {
            std::lock_guard lock(stacksMu_);
            (t->livePrev != nullptr ? t->livePrev->liveNext : liveTasks_) = t->liveNext;
            if (t->liveNext != nullptr) {
                t->liveNext->livePrev = t->livePrev;
            }
            if (freeStacks_.size() < kCachedStacks) {
                freeStacks_.push_back(t);
                return;
            }
        }
        unmap(t);
    }

    static void unmap(Task* t) {
#if defined(KELVANE_ASAN)
        __lsan_unregister_root_region(t->stackLow(), t->rootBytes());
#endif
        char* m = t->mapping;
        const std::size_t size = t->mappingSize;
        t->~Task();
        ::munmap(m, size);
    }

    // Switches from the worker to t until t parks or ends.
    void run(Worker& w, Task* t) {
        w.current = t;
        t->state.store(kRunning, std::memory_order_relaxed);
#if defined(KELVANE_TSAN)
        __tsan_switch_to_fiber(t->tsan, 0);
#endif
#if defined(KELVANE_ASAN)
        __sanitizer_start_switch_fiber(&w.asanFake, t->stackLow(),
                                       static_cast<std::size_t>(t->stackHigh() - t->stackLow()));
#endif
#if defined(KELVANE_TASKS_SUPPORTED)
        kelvane_task_switch(&w.sp, t->sp);
#endif
#if defined(KELVANE_ASAN)
        __sanitizer_finish_switch_fiber(w.asanFake, nullptr, nullptr);
#endif
        w.current = nullptr;
        switches_.fetch_add(1, std::memory_order_relaxed);
        if (t->done) {
            recycle(t);
            return;
        }
        int s = kParking;
        if (!t->state.compare_exchange_strong(s, kParked, std::memory_order_acq_rel)) {
            // Woken before it was off its stack: it goes on now.
            t->state.store(kRunnable, std::memory_order_relaxed);
            enqueue(t);
        }
    }

    // Called on the task: back to the worker that runs it, until it is made ready again.
    static void suspend(bool finished) {
        Worker* w = currentWorker();
        Task* t = w->current;
        if (finished) {
            t->done = true;
        } else {
            int s = kRunning;
            if (!t->state.compare_exchange_strong(s, kParking, std::memory_order_acq_rel)) {
                // Woken before it parked: the wake-up is used up here.
                t->state.store(kRunning, std::memory_order_relaxed);
                return;
            }
        }
#if defined(KELVANE_TSAN)
        __tsan_switch_to_fiber(w->tsan, 0);
#endif
#if defined(KELVANE_ASAN)
        __sanitizer_start_switch_fiber(finished ? nullptr : &t->asanFake, w->asanBottom, w->asanSize);
#endif
#if defined(KELVANE_TASKS_SUPPORTED)
        kelvane_task_switch(&t->sp, w->sp);
#endif
#if defined(KELVANE_ASAN)
        resumed(t);
#endif
    }

#if defined(KELVANE_ASAN)
    // On the task, after a switch to it: tells the sanitizer, and keeps the worker's stack for the way back.
    static void resumed(Task* t) {
        const void* bottom = nullptr;
        std::size_t size = 0;
        __sanitizer_finish_switch_fiber(t->asanFake, &bottom, &size);
        Worker* w = currentWorker();
        w->asanBottom = bottom;
        w->asanSize = size;
    }
#endif

    void ready(Task* t) {
        int s = t->state.load(std::memory_order_acquire);
        for (;;) {
            if (s == kRunning || s == kParking) {
                if (t->state.compare_exchange_weak(s, kWokenEarly, std::memory_order_acq_rel)) {
                    return;
                }
            } else if (s == kParked) {
                if (t->state.compare_exchange_weak(s, kRunnable, std::memory_order_acq_rel)) {
                    enqueue(t);
                    return;
                }
            } else {
                KELVANE_CHECK(false, "tasks: a task was woken that does not wait");
            }
        }
    }

    void enqueue(Task* t) {
        {
            std::lock_guard lock(queueMu_);
            if (tail_ != nullptr) {
                tail_->next = t;
            } else {
                head_ = t;
            }
            tail_ = t;
            t->next = nullptr;
            ++queued_;
        }
        queueSeq_.fetch_add(1, std::memory_order_seq_cst);
        wakeOne();
    }

    // Wakes a sleeping worker for queued work unless one is awake and looking already: waking one per task would
    // have most of them find the task taken and sleep again. The woken one holds the looking mark until it finds
    // work or sleeps again. With no one to wake, a poller blocked on the sockets is kicked (work from a thread
    // outside the workers, with every worker idle).
    void wakeOne() {
        int none = 0;
        if (sleepers_.load(std::memory_order_seq_cst) > 0 &&
            looking_.compare_exchange_strong(none, 1, std::memory_order_seq_cst)) {
            if (futex(&queueSeq_, FUTEX_WAKE_PRIVATE, 1, nullptr) > 0) {
                return;
            }
            looking_.fetch_sub(1, std::memory_order_seq_cst);
        }
        if (looking_.load(std::memory_order_seq_cst) == 0 && pollerBlocked_.load(std::memory_order_seq_cst)) {
            kickPoller();
        }
    }

    // A worker that looked for work stops looking; the last one to stop, having found work, wakes another if more
    // is queued.
    void stopLooking(bool found) {
        // Never below 0: a sleep may also end without a waker.
        int v = looking_.load(std::memory_order_seq_cst);
        while (v > 0 && !looking_.compare_exchange_weak(v, v - 1, std::memory_order_seq_cst)) {
        }
        if (v == 1 && found && queuedNow() > 0) {
            wakeOne();
        }
    }

    Task* dequeue() {
        std::lock_guard lock(queueMu_);
        Task* t = head_;
        if (t != nullptr) {
            head_ = t->next;
            if (head_ == nullptr) {
                tail_ = nullptr;
            }
            --queued_;
        }
        return t;
    }

    void kickPoller() {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }

    // --- workers

    void startWorker(bool extra) {
        workers_.fetch_add(1, std::memory_order_relaxed);
        std::thread([this, extra] {
            blockProcessSignals();
            workerLoop(extra);
        }).detach();
    }

    // The runtime's threads start before the process decides which signals it takes and where: they leave every
    // signal sent to the process to its other threads (under a sanitizer a handler would wait for a point a parked
    // worker never reaches). Faults of their own still reach them.
    static void blockProcessSignals() {
        sigset_t set;
        sigfillset(&set);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
            sigdelset(&set, sig);
        }
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }

    void workerLoop(bool extra) {
        SignalStack signalStack;  // a stack overflow in a task must still get its crash report
        Worker w;
        w.extra = extra;
#if defined(KELVANE_TSAN)
        w.tsan = __tsan_get_current_fiber();
#endif
        tWorker = &w;
        auto lastPoll = Clock::now();
        auto idleSince = Clock::now();
        bool looking = false;  // woken to look for work
        for (;;) {
            if (Task* t = dequeue()) {
                if (std::exchange(looking, false)) {
                    stopLooking(true);
                }
                busy_.fetch_add(1, std::memory_order_relaxed);
                run(w, t);
                busy_.fetch_sub(1, std::memory_order_relaxed);
                const auto now = Clock::now();
                if (now - lastPoll >= kPollEvery) {
                    lastPoll = now;
                    fireTimers(now);
                    // Only when no one waits on the sockets: the waiting poller alone takes its own kicks.
                    bool expected = false;
                    if (polling_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
                        pollOnce(0);
                        polling_.store(false, std::memory_order_release);
                    }
                }
                idleSince = now;
                continue;
            }
            lastPoll = Clock::now();
            if (fireTimers(lastPoll)) {
                continue;
            }
            // The wake-up mark goes back first, also when an extra worker ends: a mark kept by a worker that is gone
            // would keep every later waker from waking a sleeper or the poller.
            if (std::exchange(looking, false)) {
                stopLooking(false);
            }
            if (extra && lastPoll - idleSince >= kExtraIdle && queuedNow() == 0) {
                workers_.fetch_sub(1, std::memory_order_relaxed);
                tWorker = nullptr;
                return;
            }
            looking = idle(extra);
        }
    }

    // Nothing queued: one worker waits on the sockets and timers, the others sleep until a task is queued. True when
    // a waker woke this worker to look for work.
    bool idle(bool extra) {
        bool expected = false;
        if (polling_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            pollerBlocked_.store(true, std::memory_order_seq_cst);
            // The deadline is published before the timers are read again: a timer added meanwhile either is seen
            // here or sees the deadline and kicks the poller.
            int timeoutMs = -1;
            if (burst_.Ended(live_.load(std::memory_order_relaxed))) {
                trim();
            }
            for (;;) {
                const auto next = nextTimer();
                timeoutMs = -1;
                if (queuedNow() > 0) {
                    timeoutMs = 0;
                } else if (next != Clock::time_point::max()) {
                    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
                    timeoutMs = static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
                }
                if (extra) {
                    timeoutMs = timeoutMs < 0 ? static_cast<int>(kExtraIdle.count()) : timeoutMs;
                }
                pollDeadline_.store(timeoutMs < 0 ? INT64_MAX : nowNs() + std::int64_t{timeoutMs} * 1'000'000,
                                    std::memory_order_seq_cst);
                if (nextTimer() == next) {
                    break;
                }
            }
            (void)pollOnce(timeoutMs);
            pollerBlocked_.store(false, std::memory_order_seq_cst);
            polling_.store(false, std::memory_order_release);
            return false;
        }
        bool woken = false;
        const std::uint32_t seq = queueSeq_.load(std::memory_order_seq_cst);
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (queuedNow() == 0 && queueSeq_.load(std::memory_order_seq_cst) == seq) {
            // An extra worker's sleep is bounded: it ends when it finds no work.
            const timespec rel{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kExtraIdle).count()};
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the atomic is the futex word
            woken = ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&queueSeq_), FUTEX_WAIT_PRIVATE, seq,
                              extra ? &rel : nullptr, nullptr, 0) == 0;
        }
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        return woken;
    }

    std::size_t queuedNow() {
        std::lock_guard lock(queueMu_);
        return queued_;
    }

    void trim() {
        // Off the free list while their pages go: a task started meanwhile must not get a stack being cleared.
        std::vector<Task*> stacks;
        std::vector<Task*> surplus;
        {
            std::lock_guard lock(stacksMu_);
            const std::size_t keep = std::min(freeStacks_.size(), kCachedStacksAfterBurstPerWorker * cores_);
            surplus.assign(freeStacks_.begin() + static_cast<std::ptrdiff_t>(keep), freeStacks_.end());
            stacks.assign(freeStacks_.begin(), freeStacks_.begin() + static_cast<std::ptrdiff_t>(keep));
            freeStacks_.clear();
        }
        for (Task* t : surplus) {
            unmap(t);
        }
        // The kept stacks stay mapped for the next tasks; only the pages their earlier tasks touched go back.
        for (Task* t : stacks) {
            const auto low = reinterpret_cast<std::uintptr_t>(t->stackLow());
            const auto high = (reinterpret_cast<std::uintptr_t>(t->stackHigh()) - 4096) & ~(pageSize() - 1);
            if (high > low) {
                // NOLINTNEXTLINE(performance-no-int-to-ptr): the range is computed from addresses
                ::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
            }
        }
        {
            std::lock_guard lock(stacksMu_);
            freeStacks_.insert(freeStacks_.end(), stacks.begin(), stacks.end());
        }
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
    }

    static std::int64_t nowNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    }

    // Watches for workers that are stuck in a call that blocks their thread while tasks wait to run.
    void watch() {
        std::uint64_t last = switches_.load(std::memory_order_relaxed);
        for (;;) {
            const bool busyNow = busy_.load(std::memory_order_relaxed) > 0;
            std::this_thread::sleep_for(busyNow ? kStuckAfter : kIdleWatch);
            const std::uint64_t now = switches_.load(std::memory_order_relaxed);
            const std::size_t workers = workers_.load(std::memory_order_relaxed);
            if (busyNow && now == last && busy_.load(std::memory_order_relaxed) >= workers && workers < kMaxWorkers) {
                startWorker(true);
            }
            last = now;
        }
    }

    // --- timers: a binary heap of parkers by deadline

    void addTimer(Parker& p) {
        {
            std::lock_guard lock(timersMu_);
            p.heapIndex_ = timers_.size();
            timers_.push_back(&p);
            siftUp(p.heapIndex_);
            nextTimer_.store(timers_.front()->deadline_.time_since_epoch().count(), std::memory_order_seq_cst);
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(p.deadline_.time_since_epoch()).count();
        if (pollerBlocked_.load(std::memory_order_seq_cst) && ns < pollDeadline_.load(std::memory_order_seq_cst)) {
            kickPoller();
        }
    }

    void removeTimer(Parker& p) {
        std::lock_guard lock(timersMu_);
        if (p.heapIndex_ == Parker::kNoTimer) {
            return;
        }
        removeAt(p.heapIndex_);
    }

    Clock::time_point nextTimer() {
        const auto v = nextTimer_.load(std::memory_order_seq_cst);
        return v == INT64_MAX ? Clock::time_point::max() : Clock::time_point(Clock::duration(v));
    }

    // Wakes the parkers whose deadline passed; true when it woke one.
    bool fireTimers(Clock::time_point now) {
        if (nextTimer() > now) {
            return false;
        }
        bool fired = false;
        std::lock_guard lock(timersMu_);
        while (!timers_.empty() && timers_.front()->deadline_ <= now) {
            Parker* p = timers_.front();
            removeAt(0);
            if (p->Claim()) {
                p->timedOut_ = true;
                p->Deliver();
                fired = true;
            }
        }
        return fired;
    }

    void removeAt(std::size_t i) {
        Parker* gone = timers_[i];
        gone->heapIndex_ = Parker::kNoTimer;
        Parker* last = timers_.back();
        timers_.pop_back();
        if (i < timers_.size()) {
            timers_[i] = last;
            last->heapIndex_ = i;
            siftDown(i);
            siftUp(last->heapIndex_);
        }
        nextTimer_.store(timers_.empty() ? INT64_MAX : timers_.front()->deadline_.time_since_epoch().count(),
                         std::memory_order_relaxed);
    }
    void swapAt(std::size_t a, std::size_t b) {
        std::swap(timers_[a], timers_[b]);
        timers_[a]->heapIndex_ = a;
        timers_[b]->heapIndex_ = b;
    }
    void siftUp(std::size_t i) {
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (timers_[parent]->deadline_ <= timers_[i]->deadline_) {
                return;
            }
            swapAt(i, parent);
            i = parent;
        }
    }
    void siftDown(std::size_t i) {
        for (;;) {
            std::size_t least = i;
            for (std::size_t c = 2 * i + 1; c <= 2 * i + 2 && c < timers_.size(); ++c) {
                if (timers_[c]->deadline_ < timers_[least]->deadline_) {
                    least = c;
                }
            }
            if (least == i) {
                return;
            }
            swapAt(i, least);
            i = least;
        }
    }

    // --- descriptors

    struct pollWait;
    // One descriptor of one Poll call, listed at the descriptor while the call waits.
    struct pollRef {
        pollWait* wait = nullptr;
        pollfd* fd = nullptr;
        pollRef* next = nullptr;
    };
    struct pollWait {
        Parker parker;
    };
    struct fdEntry {
        SpinMutex mu;
        pollRef* refs = nullptr;
        bool registered = false;
    };
    static constexpr std::size_t kFdChunk = 1024;
    static constexpr std::size_t kFdChunks = 256;

    fdEntry* entry(int fd) {
        const auto i = static_cast<std::size_t>(fd);
        if (fd < 0 || i / kFdChunk >= kFdChunks) {
            return nullptr;
        }
        auto& slot = fdChunks_[i / kFdChunk];
        fdEntry* chunk = slot.load(std::memory_order_acquire);
        if (chunk == nullptr) {
            auto* made = new fdEntry[kFdChunk];
            if (slot.compare_exchange_strong(chunk, made, std::memory_order_acq_rel)) {
                chunk = made;
            } else {
                delete[] made;
            }
        }
        return &chunk[i % kFdChunk];
    }

    static std::uint32_t epollEvents(short events) {
        std::uint32_t e = 0;
        if ((events & (POLLIN | POLLPRI)) != 0) {
            e |= EPOLLIN | EPOLLRDHUP;
        }
        if ((events & POLLOUT) != 0) {
            e |= EPOLLOUT;
        }
        return e;
    }

    // Arms the descriptor for what its listed waiters want; false when the system will not watch it.
    bool armLocked(int fd, fdEntry& e) {
        std::uint32_t want = 0;
        for (pollRef* r = e.refs; r != nullptr; r = r->next) {
            want |= epollEvents(r->fd->events);
        }
        if (want == 0) {
            return true;
        }
        epoll_event ev{};
        ev.events = want | EPOLLONESHOT;
        ev.data.u64 = static_cast<std::uint64_t>(fd);
        if (e.registered && ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0) {
            return true;
        }
        if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0 ||
            (errno == EEXIST && ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == 0)) {
            e.registered = true;
            return true;
        }
        return false;
    }

    void dispatch(int fd, std::uint32_t got) {
        fdEntry* e = entry(fd);
        if (e == nullptr) {
            return;
        }
        short revents = 0;
        if ((got & (EPOLLIN | EPOLLRDHUP)) != 0) {
            revents |= POLLIN;
        }
        if ((got & EPOLLOUT) != 0) {
            revents |= POLLOUT;
        }
        if ((got & EPOLLERR) != 0) {
            revents |= POLLERR;
        }
        if ((got & EPOLLHUP) != 0) {
            revents |= POLLHUP;
        }
        std::lock_guard lock(e->mu);
        pollRef** link = &e->refs;
        while (*link != nullptr) {
            pollRef* r = *link;
            const short mine = static_cast<short>(revents & (r->fd->events | POLLERR | POLLHUP));
            if (mine != 0) {
                r->fd->revents = mine;
                *link = r->next;
                r->next = nullptr;
                r->wait->parker.Wake();
            } else {
                link = &r->next;
            }
        }
        if (e->refs != nullptr) {
            (void)armLocked(fd, *e);
        }
    }

    int pollOnce(int timeoutMs) {
        std::array<epoll_event, 128> events{};
        const int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), timeoutMs);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeTag) {
                std::uint64_t v = 0;
                (void)!::read(wakeFd_, &v, sizeof v);
                continue;
            }
            dispatch(static_cast<int>(events[i].data.u64), events[i].events);
        }
        return std::max(n, 0);
    }

    int poll(pollfd* fds, nfds_t n, const timespec* timeout) {
        constexpr nfds_t kMax = 8;
        if (n > kMax) {
            return ::ppoll(fds, n, timeout, nullptr);
        }
        Clock::time_point deadline = Clock::time_point::max();
        if (timeout != nullptr) {
            deadline =
                Clock::now() + std::chrono::seconds(timeout->tv_sec) + std::chrono::nanoseconds(timeout->tv_nsec);
        }
        pollWait w;
        std::array<pollRef, kMax> refs{};
        int ready = 0;
        nfds_t listed = 0;
        for (nfds_t i = 0; i < n; ++i) {
            fds[i].revents = 0;
            fdEntry* e = entry(fds[i].fd);
            if (fds[i].fd < 0) {
                continue;
            }
            if (e == nullptr) {
                ready = -1;  // beyond the table
                break;
            }
            refs[i] = pollRef{&w, &fds[i], nullptr};
            std::lock_guard lock(e->mu);
            refs[i].next = e->refs;
            e->refs = &refs[i];
            listed = i + 1;
            if (!armLocked(fds[i].fd, *e)) {
                ready = -1;
                break;
            }
        }
        if (ready == 0) {
            (void)w.parker.Park(deadline == Clock::time_point::max() ? nullptr : &deadline);
        }
        for (nfds_t i = 0; i < listed; ++i) {
            fdEntry* e = entry(fds[i].fd);
            if (fds[i].fd < 0 || e == nullptr) {
                continue;
            }
            std::lock_guard lock(e->mu);
            for (pollRef** link = &e->refs; *link != nullptr; link = &(*link)->next) {
                if (*link == &refs[i]) {
                    *link = refs[i].next;
                    break;
                }
            }
        }
        if (ready < 0) {
            // A descriptor the poller cannot watch (a regular file, one beyond the table): ask the system.
            return ::ppoll(fds, n, timeout, nullptr);
        }
        int count = 0;
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents != 0) {
                ++count;
            }
        }
        return count;
    }

    static constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};

    const std::size_t cores_;
    int epfd_ = -1;
    int wakeFd_ = -1;

    SpinMutex queueMu_;
    Task* head_ = nullptr;
    Task* tail_ = nullptr;
    std::size_t queued_ = 0;
    std::atomic<std::uint32_t> queueSeq_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<int> looking_{0};  // workers woken to look for work that have not found it or slept again
    std::atomic<bool> polling_{false};
    std::atomic<bool> pollerBlocked_{false};
    std::atomic<std::int64_t> pollDeadline_{INT64_MAX};

    std::atomic<std::size_t> workers_{0};
    std::atomic<std::size_t> busy_{0};
    std::atomic<std::uint64_t> switches_{0};
    std::atomic<std::size_t> live_{0};
    BurstPeak burst_;  // of the live tasks

    std::mutex stacksMu_;
    std::vector<Task*> freeStacks_;
    Task* liveTasks_ = nullptr;

    SpinMutex timersMu_;
    std::vector<Parker*> timers_;
    std::atomic<std::int64_t> nextTimer_{INT64_MAX};

    std::array<std::atomic<fdEntry*>, kFdChunks> fdChunks_{};
};

}  // namespace kelvane::base::runtime

#if defined(KELVANE_TASKS_SUPPORTED)
extern "C" void kelvane_task_main(kelvane::base::runtime::Task* t) {
    using kelvane::base::runtime::Runtime;
#if defined(KELVANE_ASAN)
    Runtime::resumed(t);
#endif
    try {
        t->fn();
        t->fn = nullptr;  // the captures go while the task still runs: their destructors may wait
    } catch (const std::exception& e) {
        KELVANE_CHECK(false, std::string("panic: uncaught exception in task: ") + e.what());
    }
    Runtime::suspend(true);
    __builtin_unreachable();
}
#endif

namespace kelvane::base::runtime {

bool Enabled() noexcept {
#if defined(KELVANE_TASKS_SUPPORTED)
    static const bool on = [] {
        const char* v = std::getenv("KELVANE_TASKS");
        return v == nullptr || std::strcmp(v, "threads") != 0;
    }();
    return on;
#else
    return false;
#endif
}

namespace {
// The runtime's descriptors and workers exist from the start, like the process's own: a count of open descriptors
// taken before the first task then already holds them.
[[maybe_unused]] const bool startedEarly = Enabled() && (Runtime::Get(), true);
}  // namespace

bool OnTask() noexcept {
    Worker* w = currentWorker();
    return w != nullptr && w->current != nullptr;
}

std::size_t UsableCores() noexcept {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
    }
    return 1;
}

// Left alone, glibc gives nearly every thread that allocates an arena of its own (up to 8 per core), whose memory
// is cold in the cache and returned to none of the others. An explicit MALLOC_ARENA_MAX wins.
void BoundHeapArenas(std::size_t cores) noexcept {
#if defined(__GLIBC__)
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr) {
        return;
    }
    mallopt(M_ARENA_MAX, static_cast<int>(cores));
#endif
}

std::uintptr_t CurrentTaskId() noexcept {
    Worker* w = currentWorker();
    return w != nullptr ? reinterpret_cast<std::uintptr_t>(w->current) : 0;
}

bool Start(std::function<void()>& fn) {
    if (!Enabled()) {
        return false;
    }
    Runtime::Get().start(std::move(fn));
    return true;
}

std::size_t Running() noexcept { return Enabled() ? Runtime::Get().live_.load(std::memory_order_relaxed) : 0; }

bool ReleaseStack(std::size_t margin) noexcept {
    Worker* w = currentWorker();
    if (w == nullptr || w->current == nullptr) {
        return false;
    }
    const Task* t = w->current;
    const auto page = pageSize();
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const auto low = reinterpret_cast<std::uintptr_t>(t->stackLow());
    if (frame <= low + margin) {
        return true;
    }
    const std::uintptr_t top = (frame - margin) & ~(page - 1);
    if (top > low) {
        ::madvise(reinterpret_cast<void*>(low), top - low, MADV_DONTNEED);  // NOLINT(performance-no-int-to-ptr)
    }
    return true;
}

Parker::Parker() noexcept {
    Worker* w = currentWorker();
    task_ = w != nullptr ? w->current : nullptr;
}

void Parker::Deliver() noexcept {
    if (task_ != nullptr) {
        Runtime::Get().ready(task_);
        return;
    }
    word_.store(1, std::memory_order_release);
    futex(&word_, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

bool Parker::Park(const Clock::time_point* deadline) noexcept {
    if (deadline != nullptr && *deadline == Clock::time_point::max()) {
        deadline = nullptr;
    }
    if (task_ != nullptr) {
        auto& rt = Runtime::Get();
        if (deadline != nullptr) {
            if (*deadline <= Clock::now() && Claim()) {
                return false;
            }
            deadline_ = *deadline;
            rt.addTimer(*this);
        }
        Runtime::suspend(false);
        if (deadline != nullptr) {
            rt.removeTimer(*this);
        }
        return !timedOut_;
    }
    timespec abs{};
    if (deadline != nullptr) {
        abs = absTime(*deadline);
    }
    for (;;) {
        if (word_.load(std::memory_order_acquire) == 1) {
            return true;
        }
        const long r = futex(&word_, FUTEX_WAIT_BITSET_PRIVATE, 0, deadline != nullptr ? &abs : nullptr);
        if (r != 0 && errno == ETIMEDOUT && deadline != nullptr) {
            if (Claim()) {
                return false;
            }
            deadline = nullptr;  // a waker claimed it first: its wake-up is on the way
        }
    }
}

void CondVar::link(node& n) noexcept {
    std::lock_guard lock(mu_);
    n.prev = tail_;
    n.next = nullptr;
    if (tail_ != nullptr) {
        tail_->next = &n;
    } else {
        head_ = &n;
    }
    tail_ = &n;
    n.linked = true;
}

void CondVar::unlink(node& n) noexcept {
    std::lock_guard lock(mu_);
    if (!n.linked) {
        return;
    }
    (n.prev != nullptr ? n.prev->next : head_) = n.next;
    (n.next != nullptr ? n.next->prev : tail_) = n.prev;
    n.linked = false;
}

void CondVar::notify_one() noexcept {
    node* woken = nullptr;
    {
        std::lock_guard lock(mu_);
        while (head_ != nullptr && woken == nullptr) {
            node* n = head_;
            head_ = n->next;
            (head_ != nullptr ? head_->prev : tail_) = nullptr;
            n->linked = false;
            if (n->parker.Claim()) {
                woken = n;
            }
        }
    }
    if (woken != nullptr) {
        woken->parker.Deliver();
    }
}

void CondVar::notify_all() noexcept {
    node* list = nullptr;
    {
        std::lock_guard lock(mu_);
        node* n = head_;
        head_ = tail_ = nullptr;
        while (n != nullptr) {
            node* next = n->next;
            n->linked = false;
            if (n->parker.Claim()) {
                n->next = list;
                list = n;
            }
            n = next;
        }
    }
    while (list != nullptr) {
        node* next = list->next;  // read before the wake-up: the waiter may then run on and go
        list->parker.Deliver();
        list = next;
    }
}

int LastError() noexcept {
    const int e = errno;
    __asm__ volatile("" ::: "memory");  // keeps the call a call: never folded into an earlier one
    return e;
}

void Mutex::lockSlow() noexcept {
    std::unique_lock lock(mu_);
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
        waiters_.wait(lock);
    }
}

void Mutex::unlockSlow() noexcept {
    { std::lock_guard lock(mu_); }  // a waiter between its check and its wait is listed once this passes
    waiters_.notify_one();
}

int Poll(pollfd* fds, nfds_t n, const timespec* timeout) noexcept {
    if (!OnTask()) {
        return ::ppoll(fds, n, timeout, nullptr);
    }
    return Runtime::Get().poll(fds, n, timeout);
}

void SleepUntil(Clock::time_point deadline) noexcept {
    if (!OnTask()) {
        std::this_thread::sleep_until(deadline);
        return;
    }
    Parker p;
    (void)p.Park(&deadline);
}

}  // namespace kelvane::base::runtime

// For a debugger: the live tasks and their saved stack pointers.
extern "C" [[gnu::used]] void* kelvane_live_tasks() { return kelvane::base::runtime::Runtime::Get().liveTasks_; }
extern "C" [[gnu::used]] void* kelvane_task_next(void* t) {
    return static_cast<kelvane::base::runtime::Task*>(t)->liveNext;
}
extern "C" [[gnu::used]] void* kelvane_task_sp(void* t) { return static_cast<kelvane::base::runtime::Task*>(t)->sp; }
