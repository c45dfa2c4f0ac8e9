// Tests of nuvaro/batch_buffer.hpp: buffers are aligned and usable over their whole
// length, small ones come from the heap and large ones are mappings of their own, a
// freed mapping is kept for the next buffer of about its size only within the bound and
// is otherwise gone from the address space, and buffers move between threads.
#include "nuvaro/batch_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "check.hpp"

namespace {

using nuvaro::BatchBuffer;
using nuvaro::kKeptMappingsBytes;
using nuvaro::kMappedBufferAt;

size_t kept() { return nuvaro::batch_buffer_detail::kept_mappings().kept_bytes(); }

// Whether the page holding `address` is mapped at all.
bool mapped(const void* address) {
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    unsigned char resident = 0;
    void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~(page - 1));
    return mincore(start, page, &resident) == 0 || errno != ENOMEM;
}

uintptr_t page_of(const void* p) { return reinterpret_cast<uintptr_t>(p) & ~(uintptr_t(sysconf(_SC_PAGESIZE)) - 1); }
uintptr_t offset_in_page(const void* p) { return reinterpret_cast<uintptr_t>(p) & (uintptr_t(sysconf(_SC_PAGESIZE)) - 1); }

bool aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % nuvaro::kBatchBufferAlignment == 0; }

// Writes every byte and reads them back.
bool usable(unsigned char* data, size_t bytes) {
    std::memset(data, 0xA5, bytes);
    return data[0] == 0xA5 && data[bytes / 2] == 0xA5 && data[bytes - 1] == 0xA5;
}

}  // namespace

int main() {
    nuvaro::batch_buffer_detail::kept_mappings().release_all();
    for (size_t bytes : {size_t(0), size_t(1), size_t(100), kMappedBufferAt - 1, kMappedBufferAt,
                         kMappedBufferAt + 1, size_t(5) << 20}) {
        BatchBuffer<unsigned char> buffer;
        CHECK_MSG(buffer.allocate(bytes) && buffer.get() && aligned(buffer.get()), "bytes %zu", bytes);
        CHECK(buffer.size() == bytes);
        if (bytes > 0) CHECK_MSG(usable(buffer.get(), bytes), "bytes %zu", bytes);
    }
    {
        // A small buffer never reaches the kept mappings; a large one does when freed,
        // and the next buffer of its size is that mapping again, with the bytes left in it.
        nuvaro::batch_buffer_detail::kept_mappings().release_all();
        BatchBuffer<unsigned char> small;
        CHECK(small.allocate(kMappedBufferAt / 2));
        small.reset();
        CHECK(kept() == 0);
        const size_t bytes = size_t(3) << 20;
        BatchBuffer<unsigned char> large;
        CHECK(large.allocate(bytes));
        unsigned char* first = large.get();
        std::memset(first, 42, 4096);
        large.reset();
        CHECK(kept() >= bytes && kept() < bytes + 2 * size_t(sysconf(_SC_PAGESIZE)));
        CHECK(mapped(first));
        // Far smaller: not taken from the kept mapping.
        BatchBuffer<unsigned char> other;
        CHECK(other.allocate(bytes / 4) && page_of(other.get()) != page_of(first) && kept() >= bytes);
        // Its size again: the kept mapping, pages and all (its data starting a few cache
        // lines elsewhere in the first page).
        CHECK(large.allocate(bytes - 100) && page_of(large.get()) == page_of(first) && large[2048] == 42 &&
              kept() == 0);
    }
    {
        // Mapped buffers made one after another do not start at the same page offset.
        nuvaro::batch_buffer_detail::kept_mappings().release_all();
        BatchBuffer<unsigned char> counts, mask;
        CHECK(counts.allocate(size_t(1) << 20) && mask.allocate(size_t(1) << 20));
        CHECK(aligned(counts.get()) && aligned(mask.get()));
        CHECK(offset_in_page(counts.get()) != offset_in_page(mask.get()));
    }
    {
        // A zeroed buffer is zero whether it is a fresh mapping (reported as known zero),
        // a kept one that held other bytes, or heap memory.
        nuvaro::batch_buffer_detail::kept_mappings().release_all();
        const size_t bytes = size_t(2) << 20;
        auto all_zero = [](const unsigned char* data, size_t n) {
            for (size_t i = 0; i < n; ++i)
                if (data[i] != 0) return false;
            return true;
        };
        bool zero = false;
        void* fresh = nuvaro::allocate_batch_bytes(bytes, &zero);
        CHECK(fresh && zero);
        std::memset(fresh, 0x5A, bytes);
        nuvaro::free_batch_bytes(fresh);
        void* reused = nuvaro::allocate_batch_bytes(bytes, &zero);
        CHECK(page_of(reused) == page_of(fresh) && !zero && static_cast<unsigned char*>(reused)[bytes / 2] == 0x5A);
        nuvaro::free_batch_bytes(reused);
        BatchBuffer<unsigned char> buffer;
        CHECK(buffer.allocate(bytes - 64, true) && page_of(buffer.get()) == page_of(fresh) &&
              all_zero(buffer.get(), bytes - 64));
        std::memset(buffer.get(), 0x77, bytes - 64);
        buffer.reset();
        unsigned char* cleared = static_cast<unsigned char*>(nuvaro::allocate_zeroed_batch_bytes(bytes));
        CHECK(page_of(cleared) == page_of(fresh) && all_zero(cleared, bytes));
        nuvaro::free_batch_bytes(cleared);
        nuvaro::batch_buffer_detail::kept_mappings().release_all();
        BatchBuffer<int32_t> new_mapping;
        CHECK(new_mapping.allocate(bytes / 4, true) && all_zero(reinterpret_cast<unsigned char*>(new_mapping.get()), bytes));
        for (size_t small : {size_t(1), size_t(1000), kMappedBufferAt - 1}) {
            void* dirty = nuvaro::allocate_batch_bytes(small, &zero);
            CHECK(dirty && !zero);
            std::memset(dirty, 0x33, small);
            nuvaro::free_batch_bytes(dirty);
            unsigned char* heap = static_cast<unsigned char*>(nuvaro::allocate_zeroed_batch_bytes(small));
            CHECK_MSG(heap && all_zero(heap, small), "bytes %zu", small);
            nuvaro::free_batch_bytes(heap);
        }
    }
    {
        // Kept mappings stay within the bound: the oldest go first, and a buffer larger
        // than the bound is unmapped when freed.
        nuvaro::batch_buffer_detail::kept_mappings().release_all();
        std::vector<BatchBuffer<unsigned char>> buffers(12);
        std::vector<unsigned char*> addresses;
        for (auto& buffer : buffers) {
            CHECK(buffer.allocate(size_t(6) << 20));
            buffer[0] = 1;  // resident
            addresses.push_back(buffer.get());
        }
        buffers.clear();
        CHECK_MSG(kept() <= kKeptMappingsBytes && kept() > 0, "kept %zu", kept());
        CHECK(!mapped(addresses.front()) && mapped(addresses.back()));
        BatchBuffer<unsigned char> huge;
        CHECK(huge.allocate(kKeptMappingsBytes + 1));
        unsigned char* at = huge.get();
        huge[kKeptMappingsBytes] = 1;
        const size_t before = kept();
        huge.reset();
        CHECK(kept() == before && !mapped(at));
        nuvaro::batch_buffer_detail::kept_mappings().release_all();
        CHECK(kept() == 0 && !mapped(addresses.back()));
    }
    {
        // Moves hand the buffer over; an impossible size fails without throwing, and
        // make_batch_buffer turns that failure into bad_alloc.
        BatchBuffer<uint64_t> a;
        CHECK(a.allocate(size_t(1) << 16));
        uint64_t* data = a.get();
        BatchBuffer<uint64_t> b(std::move(a));
        CHECK(!a && b.get() == data && b.size() == size_t(1) << 16);
        BatchBuffer<uint64_t> c;
        CHECK(c.allocate(10));
        c = std::move(b);
        CHECK(!b && c.get() == data);
        CHECK(!c.allocate(SIZE_MAX / 4) && !c && c.size() == 0);
        bool threw = false;
        try {
            (void)nuvaro::make_batch_buffer<uint64_t>(SIZE_MAX / 4);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        CHECK(threw);
        nuvaro::free_batch_bytes(nullptr);  // ignored
    }
    {
        // Buffers made and freed on many threads at once, some freed on another thread
        // than the one that made them.
        nuvaro::batch_buffer_detail::kept_mappings().release_all();
        constexpr int kThreads = 8;
        std::vector<BatchBuffer<unsigned char>> handed(kThreads);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &handed, &failures] {
                for (int round = 0; round < 50; ++round) {
                    BatchBuffer<unsigned char> buffer;
                    const size_t bytes = (size_t(1) << 20) * size_t(1 + (t + round) % 5);
                    if (!buffer.allocate(bytes) || !usable(buffer.get(), bytes)) failures.fetch_add(1);
                }
                if (!handed[size_t(t)].allocate(size_t(2) << 20)) failures.fetch_add(1);
            });
        }
        for (auto& thread : threads) thread.join();
        handed.clear();
        CHECK(failures.load() == 0);
        CHECK_MSG(kept() <= kKeptMappingsBytes, "kept %zu", kept());
    }
    return nuvaro_test::summary("test_batch_buffer");
}
