// Memory for a batch's large buffers that goes back to the system when the batch ends.
//
// glibc raises its mmap threshold (up to 32 MiB) once a large mapped chunk is freed, so
// the next buffers of that size come from the calling thread's arena, and an arena keeps
// the pages after they are freed: every thread of a pool that ran one batch went on
// holding its batch's buffers (~19 MiB a thread on a 200,000-row index), even after the
// thread exited. Here a buffer of kMappedBufferAt bytes or more is a mapping of its own,
// unmapped when freed, whatever thread frees it. So that one thread's batches after the
// first do not pay for fresh zeroed pages each time, a few freed mappings (at most
// kKeptMappingsBytes, a size glibc itself would keep in the heap) wait for the next
// buffer of about their size: a bound for the process, not per thread. Smaller buffers
// are plain aligned heap memory. Each extension module that includes this has its own
// kept mappings. A process-wide mallopt would do the same but change every other
// library's allocations too.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#define NUVARO_BATCH_BUFFER_MMAP 1
#else
#define NUVARO_BATCH_BUFFER_MMAP 0
#endif

// Under AddressSanitizer, a mapping's bytes past the buffer and a kept mapping's bytes
// are poisoned, so that overruns and uses after free are reported as for heap memory.
#if defined(__SANITIZE_ADDRESS__)
#define NUVARO_BATCH_BUFFER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NUVARO_BATCH_BUFFER_ASAN 1
#endif
#endif
#ifdef NUVARO_BATCH_BUFFER_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace nuvaro {

// Buffers from this size up are mappings of their own.
inline constexpr size_t kMappedBufferAt = size_t(256) << 10;
// Freed mappings kept for reuse, at most this many bytes and entries in all.
inline constexpr size_t kKeptMappingsBytes = size_t(32) << 20;
inline constexpr int kKeptMappingsMax = 8;
// Every buffer starts on a cache line.
inline constexpr size_t kBatchBufferAlignment = 64;

namespace batch_buffer_detail {

// In the cache line before the data: the mapping's length, or 0 for heap memory, and
// how far the data starts from the mapping's (or heap block's) first byte.
struct Header {
    size_t mapped;
    size_t offset;
};

// Mappings start on a page, so two buffers a batch reads side by side (counts and a
// candidate mask indexed by the same document) would share their page offsets, and a
// load from one after a store to the other at the same offset waits on a false
// dependency. Successive mapped buffers start this many cache lines apart, in turn.
inline constexpr size_t kMappedStarts = 16;

inline size_t next_mapped_start() noexcept {
    static std::atomic<unsigned> next{0};
    return size_t(next.fetch_add(1, std::memory_order_relaxed) % kMappedStarts) * kBatchBufferAlignment;
}
static_assert(sizeof(Header) <= kBatchBufferAlignment);

inline size_t page_size() noexcept {
#if NUVARO_BATCH_BUFFER_MMAP
    static const size_t page = [] {
        const long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? size_t(size) : size_t(4096);
    }();
    return page;
#else
    return 4096;
#endif
}

inline void poison(const void* begin, size_t bytes) noexcept {
#ifdef NUVARO_BATCH_BUFFER_ASAN
    ASAN_POISON_MEMORY_REGION(begin, bytes);
#else
    (void)begin;
    (void)bytes;
#endif
}

inline void unpoison(const void* begin, size_t bytes) noexcept {
#ifdef NUVARO_BATCH_BUFFER_ASAN
    ASAN_UNPOISON_MEMORY_REGION(begin, bytes);
#else
    (void)begin;
    (void)bytes;
#endif
}

inline void unmap(void* base, size_t bytes) noexcept {
#if NUVARO_BATCH_BUFFER_MMAP
    unpoison(base, bytes);
    munmap(base, bytes);
#else
    (void)base;
    (void)bytes;
#endif
}

// Freed mappings waiting for a buffer of about their size, oldest first.
class KeptMappings {
public:
    // A kept mapping of `bytes` to at most twice that (so a small buffer does not hold a
    // large mapping), the smallest such; nullptr when none. Its length goes to `taken`.
    void* take(size_t bytes, size_t& taken) noexcept {
        std::lock_guard<std::mutex> hold(lock_);
        int best = -1;
        for (int i = 0; i < count_; ++i) {
            const size_t length = entries_[i].bytes;
            if (length >= bytes && length / 2 <= bytes && (best < 0 || length < entries_[best].bytes)) best = i;
        }
        if (best < 0) return nullptr;
        void* base = entries_[best].base;
        taken = entries_[best].bytes;
        remove(best);
        return base;
    }

    // Keeps a freed mapping, dropping the oldest ones it displaces; one larger than the
    // whole bound is unmapped at once. Unmapping happens outside the lock.
    void give(void* base, size_t bytes) noexcept {
        Entry dropped[kKeptMappingsMax + 1];
        int n_dropped = 0;
        if (bytes > kKeptMappingsBytes) {
            dropped[n_dropped++] = {base, bytes};
        } else {
            std::lock_guard<std::mutex> hold(lock_);
            while (count_ > 0 && (count_ == kKeptMappingsMax || kept_bytes_ + bytes > kKeptMappingsBytes)) {
                dropped[n_dropped++] = entries_[0];
                remove(0);
            }
            poison(base, bytes);
            entries_[count_++] = {base, bytes};
            kept_bytes_ += bytes;
        }
        for (int i = 0; i < n_dropped; ++i) unmap(dropped[i].base, dropped[i].bytes);
    }

    size_t kept_bytes() noexcept {
        std::lock_guard<std::mutex> hold(lock_);
        return kept_bytes_;
    }

    void lock() noexcept { lock_.lock(); }
    void unlock() noexcept { lock_.unlock(); }

    // Unmaps every kept mapping (tests start from none).
    void release_all() noexcept {
        for (;;) {
            Entry entry{};
            {
                std::lock_guard<std::mutex> hold(lock_);
                if (count_ == 0) return;
                entry = entries_[0];
                remove(0);
            }
            unmap(entry.base, entry.bytes);
        }
    }

private:
    struct Entry {
        void* base;
        size_t bytes;
    };

    void remove(int i) noexcept {
        kept_bytes_ -= entries_[i].bytes;
        std::copy(entries_ + i + 1, entries_ + count_, entries_ + i);
        --count_;
    }

    std::mutex lock_;
    Entry entries_[kKeptMappingsMax] = {};
    int count_ = 0;
    size_t kept_bytes_ = 0;
};

// Never destroyed: a buffer may be freed while the process exits (a NumPy array's owner
// released late in interpreter shutdown), after static destructors would have run.
// Held across fork() (as malloc holds its own locks), so that a child forked while
// another thread freed a buffer does not start with the lock taken.
inline KeptMappings& kept_mappings() noexcept {
    static KeptMappings* kept = [] {
        auto* made = new KeptMappings;
#if NUVARO_BATCH_BUFFER_MMAP
        pthread_atfork([] { kept_mappings().lock(); }, [] { kept_mappings().unlock(); },
                       [] { kept_mappings().unlock(); });
#endif
        return made;
    }();
    return *kept;
}

}  // namespace batch_buffer_detail

// `bytes` of memory aligned to kBatchBufferAlignment, not initialised, or nullptr when it
// cannot be had. Free it with free_batch_bytes, from any thread. `known_zero` (may be
// null) tells whether every byte is already zero: a fresh mapping's pages are, a kept
// one's or heap memory's are not, so a caller that needs zeros can clear them where that
// costs least (on its own thread, without the interpreter lock).
inline void* allocate_batch_bytes(size_t bytes, bool* known_zero = nullptr) noexcept {
    if (known_zero) *known_zero = false;
    using batch_buffer_detail::Header;
    constexpr size_t kHead = kBatchBufferAlignment;
    if (bytes > SIZE_MAX / 2 - kHead) return nullptr;
#if NUVARO_BATCH_BUFFER_MMAP
    if (bytes >= kMappedBufferAt) {
        const size_t page = batch_buffer_detail::page_size();
        constexpr size_t kRoom = kHead + (batch_buffer_detail::kMappedStarts - 1) * kBatchBufferAlignment;
        size_t length = (bytes + kRoom + page - 1) / page * page;
        void* base = batch_buffer_detail::kept_mappings().take(length, length);
        if (!base) {
            base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (base == MAP_FAILED) return nullptr;
            if (known_zero) *known_zero = true;
        }
        const size_t offset = kHead + batch_buffer_detail::next_mapped_start();
        char* data = static_cast<char*>(base) + offset;
        batch_buffer_detail::unpoison(base, offset + bytes);
        *reinterpret_cast<Header*>(data - kHead) = {length, offset};
        batch_buffer_detail::poison(data + bytes, length - offset - bytes);
        return data;
    }
#endif
    void* base = std::aligned_alloc(kBatchBufferAlignment, (bytes + 2 * kHead - 1) / kHead * kHead);
    if (!base) return nullptr;
    *static_cast<Header*>(base) = {0, kHead};
    return static_cast<char*>(base) + kHead;
}

// As allocate_batch_bytes, every byte zero. A fresh mapping is left as it is, so its
// pages cost nothing until touched; a kept mapping or heap memory is cleared here.
inline void* allocate_zeroed_batch_bytes(size_t bytes) noexcept {
    bool zero = false;
    void* data = allocate_batch_bytes(bytes, &zero);
    if (data && !zero) std::memset(data, 0, bytes);
    return data;
}

// Frees what allocate_batch_bytes or allocate_zeroed_batch_bytes returned; nullptr is ignored.
inline void free_batch_bytes(void* data) noexcept {
    if (!data) return;
    const batch_buffer_detail::Header header =
        *reinterpret_cast<const batch_buffer_detail::Header*>(static_cast<char*>(data) - kBatchBufferAlignment);
    void* base = static_cast<char*>(data) - header.offset;
    if (header.mapped == 0)
        std::free(base);
    else
        batch_buffer_detail::kept_mappings().give(base, header.mapped);
}

// An owned, uninitialised array of `count` T for one batch, from allocate_batch_bytes.
// allocate() reports failure instead of throwing, so the caller decides what a missing
// buffer means (an error raised with the interpreter lock held, or a slower path).
template <typename T>
class BatchBuffer {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);

public:
    BatchBuffer() = default;
    BatchBuffer(const BatchBuffer&) = delete;
    BatchBuffer& operator=(const BatchBuffer&) = delete;
    BatchBuffer(BatchBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), count_(std::exchange(other.count_, 0)) {}
    BatchBuffer& operator=(BatchBuffer&& other) noexcept {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, nullptr);
            count_ = std::exchange(other.count_, 0);
        }
        return *this;
    }
    ~BatchBuffer() { reset(); }

    // Replaces the buffer by one of `count` elements, all zero bytes when `zeroed`; false
    // (and empty) when it cannot be had.
    bool allocate(size_t count, bool zeroed = false) noexcept {
        reset();
        if (count > SIZE_MAX / 2 / sizeof(T)) return false;
        const size_t bytes = std::max<size_t>(count, 1) * sizeof(T);
        data_ = static_cast<T*>(zeroed ? allocate_zeroed_batch_bytes(bytes) : allocate_batch_bytes(bytes));
        if (!data_) return false;
        count_ = count;
        return true;
    }
    void reset() noexcept {
        free_batch_bytes(data_);
        data_ = nullptr;
        count_ = 0;
    }

    T* get() const noexcept { return data_; }
    T& operator[](size_t i) const noexcept { return data_[i]; }
    size_t size() const noexcept { return count_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

private:
    T* data_ = nullptr;
    size_t count_ = 0;
};

// A buffer of `count` elements, or std::bad_alloc: for a constructor's member list.
template <typename T>
BatchBuffer<T> make_batch_buffer(size_t count) {
    BatchBuffer<T> buffer;
    if (!buffer.allocate(count)) throw std::bad_alloc();
    return buffer;
}

}  // namespace nuvaro
