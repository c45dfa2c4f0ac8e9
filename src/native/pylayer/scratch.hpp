// Scratch memory for native loops that reports failure instead of throwing, aligned to
// cache lines, so a failed allocation becomes the module's own MemoryError.
#pragma once

#include "pylayer/errors.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace nuvaro::py {

// Plain scratch memory that reports failure instead of throwing, so the caller can raise
// the module's own MemoryError text with the interpreter lock held.
// The memory starts on a 64-byte boundary, so per-thread slices whose size is a
// multiple of 64 bytes never share a cache line.
template <typename T>
class Scratch {
public:
    bool allocate(size_t count) {
        constexpr size_t kLine = 64;
        const size_t extra = kLine / sizeof(T) + 1;
        if (count > (SIZE_MAX / sizeof(T)) - extra) return false;
        storage_.reset(new (std::nothrow) T[count + extra]);
        if (!storage_) return false;
        const auto address = reinterpret_cast<uintptr_t>(storage_.get());
        data_ = reinterpret_cast<T*>((address + kLine - 1) & ~uintptr_t(kLine - 1));
        return true;
    }
    T* get() const { return data_; }
    void reset() {
        storage_.reset();
        data_ = nullptr;
    }

private:
    std::unique_ptr<T[]> storage_;
    T* data_ = nullptr;
};

}  // namespace nuvaro::py
