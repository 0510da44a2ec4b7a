#include "utils/media/bufferPool.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "utils/processWide.h"

namespace tavex {

namespace {

// At most this many released buffers of one size are kept.
constexpr std::size_t kPerSize = 8;

class RecyclingAllocator final : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, size_t* step,
                           cv::AccessFlag, cv::UMatUsageFlags) const override {
        // Continuous layout, as OpenCV's own allocator makes it.
        std::size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step) {
                if (data0 && step[i] != cv::Mat::AUTO_STEP) {
                    CV_Assert(total <= step[i]);
                    total = step[i];
                } else {
                    step[i] = total;
                }
            }
            total *= static_cast<std::size_t>(sizes[i]);
        }
        auto* u = new cv::UMatData(this);
        u->size = total;
        if (data0) {
            u->data = u->origdata = static_cast<uchar*>(data0);
            u->flags |= cv::UMatData::USER_ALLOCATED;
        } else {
            u->data = u->origdata = take(total);
        }
        return u;
    }

    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override {
        return u != nullptr;
    }

    void deallocate(cv::UMatData* u) const override {
        if (!u) return;
        CV_Assert(u->urefcount == 0 && u->refcount == 0);
        if (!(u->flags & cv::UMatData::USER_ALLOCATED)) give_back(u->origdata, u->size);
        delete u;
    }

    std::size_t free_bytes() const {
        std::lock_guard lock(mutex_);
        return free_bytes_;
    }

    // A child forked while another thread holds the lock would wait for it for ever.
    void lockForFork() const { mutex_.lockForFork(); }
    void unlockAfterFork() const { mutex_.unlockAfterFork(); }

private:
    uchar* take(std::size_t bytes) const {
        if (bytes >= kPoolMinBytes) {
            std::lock_guard lock(mutex_);
            auto it = free_.find(bytes);
            if (it != free_.end() && !it->second.empty()) {
                uchar* p = it->second.back();
                it->second.pop_back();
                free_bytes_ -= bytes;
                ASAN_UNPOISON_MEMORY_REGION(p, bytes);
                return p;
            }
        }
        return static_cast<uchar*>(cv::fastMalloc(std::max<std::size_t>(bytes, 1)));
    }

    void give_back(uchar* p, std::size_t bytes) const {
        if (bytes >= kPoolMinBytes) {
            std::lock_guard lock(mutex_);
            auto& list = free_[bytes];
            if (list.size() < kPerSize && free_bytes_ + bytes <= kPoolMaxFreeBytes) {
                // Kept, but no matrix's any more: under AddressSanitizer a use of it until it
                // is handed out again is reported, as a use of a freed block would be.
                ASAN_POISON_MEMORY_REGION(p, bytes);
                list.push_back(p);
                free_bytes_ += bytes;
                return;
            }
        }
        cv::fastFree(p);
    }

    mutable ForkHeldMutex mutex_;
    mutable std::map<std::size_t, std::vector<uchar*>> free_;
    mutable std::size_t free_bytes_ = 0;
};

// Made as the library loads, never destroyed: matrices may outlive everything else. OpenCV's
// default allocator, which every matrix it makes asks for, is made with it, not by the program's
// first matrix: a child forked meanwhile would find it half made.
struct PoolMadeAtLoad {
    PoolMadeAtLoad() { (void)cv::Mat::getDefaultAllocator(); }
    ProcessWide<RecyclingAllocator> pool;
};
const PoolMadeAtLoad pool_made_at_load;

RecyclingAllocator& pool() { return ProcessWide<RecyclingAllocator>::get(); }

}  // namespace

cv::MatAllocator* pool_allocator() { return &pool(); }

cv::Mat pooled_output() {
    cv::Mat m;
    m.allocator = pool_allocator();
    return m;
}

cv::Mat pooled_mat(int rows, int cols, int type) {
    cv::Mat m = pooled_output();
    m.create(rows, cols, type);
    return m;
}

std::size_t pooled_free_bytes() { return pool().free_bytes(); }

}  // namespace tavex
