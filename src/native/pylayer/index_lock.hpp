// `IndexLock`, the readers-and-writers lock every index holds: changes exclusive,
// searches and saves shared, writer-preferring, reentrant for the thread that holds it,
// its waits interruptible by Ctrl-C on the main thread. Part of the index toolkit:
// index_toolkit.hpp includes it, so every binding that uses the toolkit has it.
#pragma once

#include "pylayer/nuvaro_py.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace nuvaro::py {

// One per index: changes take it exclusively, searches and saves share it, so a search
// sees the stages and the id list of one state, never a change half-made.
//
// Writer-preferring: once a change waits, new searches wait behind it, so a change
// beside searches that run back to back still gets in. A thread that already holds the
// lock (a callback of a change or a search calling into the same index) is never made
// to wait: a search there goes straight through, so a waiting writer cannot deadlock
// it against itself. A change there is refused with RuntimeError before anything moves:
// the outer call still works on the lists and postings it read, and an inner change
// would replace them under it. The one nested change allowed is a change's own call of
// a public method (a Python subclass's `fit` that calls the native one), opened by
// `own_call` for exactly one entry. Waiting releases the interpreter lock, so a thread
// that holds the index lock can always get the interpreter back.
//
// It also counts the changes made under it (`changes`): every outermost exclusive entry
// adds one as it is taken and one as it is let go, so a reader that remembers the count
// knows whether anything changed the index since, by whatever route. A lock starts from
// a fresh epoch of a process-wide sequence (in the high 32 bits), so an index made anew
// never shows a count that an earlier one showed.
//
// Made with `interruptible_waits`, a wait on the main thread also runs the signal
// handlers every `kInterruptInterval` (taking the interpreter lock back only for that):
// what a handler raises (KeyboardInterrupt for Ctrl-C) ends the wait with nothing taken.
class IndexLock {
    struct Hold {
        int depth = 0;
        bool exclusive = false;
        bool own_call_open = false;
    };

public:
    IndexLock() = default;
    explicit IndexLock(bool interruptible_waits) : interruptible_(interruptible_waits) {}
    IndexLock(const IndexLock&) = delete;
    IndexLock& operator=(const IndexLock&) = delete;

    // One entry by this thread, left by `leave` on the same thread. Raises (the nested
    // change refused, a wait interrupted) with nothing taken.
    void enter(bool exclusive) {
        auto& table = held();
        auto found = table.find(this);
        if (found != table.end()) {
            Hold& hold = found->second;
            if (exclusive) {
                if (!(hold.exclusive && hold.own_call_open)) raise(PyExc_RuntimeError, kNestedChangeMessage);
                hold.own_call_open = false;
            }
            ++hold.depth;
            return;
        }
        // Recorded only once taken: a signal handler run during the wait (Python code, on
        // this thread) must not find the lock held.
        if (exclusive)
            lock_exclusive();
        else
            lock_shared();
        try {
            table.emplace(this, Hold{1, exclusive, false});
        } catch (...) {
            unlock(exclusive);
            throw;
        }
        if (exclusive) changes_.fetch_add(1, std::memory_order_acq_rel);
    }

    // Leaves this thread's latest entry; the last one lets the lock go. Only a thread
    // that holds the lock may call it.
    void leave() {
        auto& table = held();
        auto found = table.find(this);
        if (--found->second.depth > 0) return;
        const bool exclusive = found->second.exclusive;
        table.erase(found);
        if (exclusive) changes_.fetch_add(1, std::memory_order_acq_rel);
        unlock(exclusive);
    }

    // The change count: moves on with every change, never back (see above).
    uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

    // Whether this thread holds the lock, in either mode.
    bool held_here() const { return held().count(this) != 0; }

    class Guard {
    public:
        Guard(IndexLock& lock, bool exclusive) : lock_(lock) { lock_.enter(exclusive); }
        ~Guard() { lock_.leave(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        IndexLock& lock_;
    };

    // Opens, for its scope, one exclusive entry by this thread while it holds the lock
    // exclusively: a change calling its own (overridable) public method.
    class OwnCall {
    public:
        explicit OwnCall(IndexLock& lock) : lock_(lock) {
            auto found = held().find(&lock_);
            if (found != held().end() && found->second.exclusive) {
                previous_ = found->second.own_call_open;
                found->second.own_call_open = true;
            }
        }
        ~OwnCall() {
            auto found = held().find(&lock_);
            if (found != held().end()) found->second.own_call_open = previous_;
        }
        OwnCall(const OwnCall&) = delete;
        OwnCall& operator=(const OwnCall&) = delete;

    private:
        IndexLock& lock_;
        bool previous_ = false;
    };

    Guard exclusive() { return Guard(*this, true); }
    Guard shared() { return Guard(*this, false); }
    OwnCall own_call() { return OwnCall(*this); }

    static constexpr const char* kNestedChangeMessage =
        "Cannot change an index from inside another call on the same index";

private:
    static std::unordered_map<const IndexLock*, Hold>& held() {
        thread_local std::unordered_map<const IndexLock*, Hold> table;
        return table;
    }

    // Uncontended, the interpreter lock is kept; only a wait releases it.
    void lock_exclusive() {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!writer_ && readers_ == 0) {
            writer_ = true;
            return;
        }
        ++waiting_writers_;
        guard.unlock();
        wait_turn(
            writers_cv_, [&] { return !writer_ && readers_ == 0; },
            [&] {
                --waiting_writers_;
                writer_ = true;
            },
            [&] {
                // Searches held back for this writer, or a writer that the lock's last
                // release woke in its place, must not wait for it any longer.
                --waiting_writers_;
                wake_next();
            });
    }
    void lock_shared() {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!writer_ && waiting_writers_ == 0) {
            ++readers_;
            return;
        }
        guard.unlock();
        wait_turn(
            readers_cv_, [&] { return !writer_ && waiting_writers_ == 0; }, [&] { ++readers_; }, [] {});
    }

    // Waits, without the interpreter lock, until `ready()` holds, and then runs `take()`,
    // both under the mutex. An interruptible wait on the main thread comes back for the
    // interpreter lock every `kInterruptInterval` to run the signal handlers; when one
    // raises, `give_up()` runs under the mutex and the handler's error is thrown. The
    // mutex is never held while the interpreter lock is waited for.
    template <typename Ready, typename Take, typename GiveUp>
    void wait_turn(std::condition_variable& turn, Ready ready, Take take, GiveUp give_up) {
        const bool polls = interruptible_ && main_thread_ident != 0 && PyThread_get_thread_ident() == main_thread_ident;
        for (;;) {
            bool taken = true;
            {
                GilRelease release;
                std::unique_lock<std::mutex> guard(mutex_);
                if (polls)
                    taken = turn.wait_for(guard, kInterruptInterval, ready);
                else
                    turn.wait(guard, ready);
                if (taken) take();
            }
            if (taken) return;
            try {
                check_interrupt();
            } catch (...) {
                std::lock_guard<std::mutex> guard(mutex_);
                give_up();
                throw;
            }
        }
    }

    // Under the mutex, once nobody holds the lock: a waiting writer goes first, else every
    // waiting search.
    void wake_next() {
        if (writer_ || readers_ > 0) return;
        if (waiting_writers_ > 0)
            writers_cv_.notify_one();
        else
            readers_cv_.notify_all();
    }

    void unlock(bool exclusive) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (exclusive)
            writer_ = false;
        else
            --readers_;
        wake_next();
    }

    static uint64_t next_epoch() {
        static std::atomic<uint64_t> epochs{1};
        return epochs.fetch_add(1, std::memory_order_relaxed) << 32;
    }

    std::atomic<uint64_t> changes_{next_epoch()};
    std::mutex mutex_;
    std::condition_variable readers_cv_, writers_cv_;
    int64_t readers_ = 0;
    int64_t waiting_writers_ = 0;
    bool writer_ = false;
    const bool interruptible_ = false;
};

}  // namespace nuvaro::py
