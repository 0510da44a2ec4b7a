#include "utils/archive/arraySlabs.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace tavex {

namespace {

class SlabPool {
public:
    SlabPool() { kept_.reserve(kSlabPoolMaxBytes / kSlabBytes); }

    char* take() {
        {
            std::lock_guard lock(mutex_);
            if (!kept_.empty()) {
                char* slab = kept_.back();
                kept_.pop_back();
                return slab;
            }
        }
        void* slab = std::aligned_alloc(64, kSlabBytes);
        if (!slab) throw std::bad_alloc();
        return static_cast<char*>(slab);
    }

    void give_back(char* slab) {
        {
            std::lock_guard lock(mutex_);
            if ((kept_.size() + 1) * kSlabBytes <= kSlabPoolMaxBytes) {
                kept_.push_back(slab);
                return;
            }
        }
        std::free(slab);
    }

    std::size_t kept_bytes() const {
        std::lock_guard lock(mutex_);
        return kept_.size() * kSlabBytes;
    }

private:
    mutable std::mutex mutex_;
    std::vector<char*> kept_;  // reserved in full up front: giving back allocates nothing
};

// Process-wide and never destroyed: arrays may outlive everything else.
SlabPool& slab_pool() {
    static auto* pool = new SlabPool;
    return *pool;
}

}  // namespace

std::shared_ptr<void> SlabArrays::take(std::size_t nbytes) {
    if (placement_.needs_slab(nbytes)) {
        // Should the owner's own block fail, shared_ptr hands the slab to the deleter.
        slab_ = std::shared_ptr<char>(slab_pool().take(),
                                      [](char* slab) { slab_pool().give_back(slab); });
    }
    return std::shared_ptr<void>(slab_, slab_.get() + placement_.place(nbytes));
}

std::size_t slab_pool_kept_bytes() { return slab_pool().kept_bytes(); }

}  // namespace tavex
