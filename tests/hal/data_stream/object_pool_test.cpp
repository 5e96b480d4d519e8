// The recycling buffer pool and the raw-buffer source base.
#include <quorvix/hal/data_stream/data_transfer.h>
#include <quorvix/hal/data_stream/object_pool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "support/eventually.h"
#include "support/joined_thread.h"
#include "support/memory_data_transfer.h"

// This binary replaces the global operator new and delete (malloc and free on
// both sides) to see whether a buffer's memory went back.
namespace {
// Checks the buffer pool and the raw-buffer source base through their public calls. The pool
// starts with a given number of zeroed buffers of one size, makes a new buffer when it runs dry,
// and takes each released buffer back with its contents kept. The replaced global operator new and
// delete report frees of two watched addresses, so a test can see that a buffer and its storage
// were freed. The source tests check which buffers reach the callback, who owns them, and that
// swapping the callback waits for a delivery in progress.
std::atomic<const void*> g_watched[2] = {};
std::atomic<int> g_watched_frees{0};

// Each watched slot is compared on its own, so a free that matches both slots counts twice.
void noteFree(const void* p) {
    if (p == nullptr) return;
    for (const auto& watched : g_watched) {
        if (watched.load() == p) g_watched_frees.fetch_add(1);
    }
}
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
    // A zero-byte request asks malloc for one byte, because malloc(0) may return null and that
    // would throw bad_alloc for a request that is allowed.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    noteFree(p);
    std::free(p);
}
// The sized form goes through the same path, or frees done through it would be missed.
void operator delete(void* p, size_t) noexcept {
    noteFree(p);
    std::free(p);
}

namespace quorvix::test {
namespace {

// Counts the frees of these two addresses from now on.
void watchFrees(const void* first, const void* second) {
    g_watched_frees = 0;
    g_watched[0] = first;
    g_watched[1] = second;
}

// The slots are cleared before the count is read, so frees made after the check do not change the
// result.
int watchedFrees() {
    g_watched[0] = nullptr;
    g_watched[1] = nullptr;
    return g_watched_frees.load();
}

TEST(ObjectPoolTest, StartsWithZeroedBuffersAndGrowsWhenDry) {
    ObjectPool pool(2, 16);
    EXPECT_EQ(pool.freeCount(), 2u);
    // Requested sizes are ignored while the pool has stock: both buffers come back with the pool's
    // 16 bytes, not 99.
    auto a = pool.acquire(99);
    auto b = pool.acquire(99);
    EXPECT_EQ(a->size(), 16u);
    EXPECT_EQ(std::count(a->begin(), a->end(), 0), 16);
    EXPECT_EQ(pool.freeCount(), 0u);
    auto c = pool.acquire(5);  // dry: a new buffer of the size asked
    EXPECT_EQ(c->size(), 5u);
    c.reset();
    a.reset();
    b.reset();
    EXPECT_EQ(pool.freeCount(), 3u);  // never gives buffers up

    ObjectPool empty(0, 64);
    EXPECT_EQ(empty.freeCount(), 0u);
    // An empty pool with a request of zero gives an empty buffer, and that buffer still goes into
    // the pool when released.
    auto d = empty.acquire(0);
    EXPECT_TRUE(d->empty());
    d.reset();
    EXPECT_EQ(empty.freeCount(), 1u);
}

TEST(ObjectPoolTest, ReusesLastInFirstOutWithContentsKept) {
    ObjectPool pool(0, 0);
    auto a = pool.acquire(4);
    auto b = pool.acquire(4);
    const auto* pa = a.get();
    const auto* pb = b.get();
    a->assign({1, 2, 3});
    a.reset();  // released A, then B
    b.reset();
    // Release order was A, then B, so B comes out first, and a request of 100 resizes neither.
    auto first = pool.acquire(100);
    auto second = pool.acquire(100);
    EXPECT_EQ(first.get(), pb);
    EXPECT_EQ(second.get(), pa);
    EXPECT_EQ(*second, (std::vector<uint8_t>{1, 2, 3}));  // length and bytes as the last user left them
}

TEST(ObjectPoolTest, BufferOutlivingItsPoolIsFreed) {
    ObjectPool::BufferPtr kept;
    {
        ObjectPool pool(1, 8);
        kept = pool.acquire(0);
    }
    kept->push_back(1);  // still a valid buffer
    // One address is the vector object and the other is its byte storage, so a full free counts 2.
    watchFrees(kept.get(), kept->data());
    kept.reset();
    EXPECT_EQ(watchedFrees(), 2) << "the vector and its bytes";
}

TEST(ObjectPoolTest, ConcurrentAcquireAndReleaseKeepEveryBuffer) {
    ObjectPool pool(4, 32);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pool] {
            for (int i = 0; i < 2000; ++i) {
                auto buffer = pool.acquire(32);
                (*buffer)[0] = static_cast<uint8_t>(i);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Each thread holds at most one buffer at a time, so at most 4 buffers beyond the first 4 can
    // ever be made, which gives the bound of 8.
    EXPECT_GE(pool.freeCount(), 4u);
    EXPECT_LE(pool.freeCount(), 8u);
}

TEST(DataTransferTest, DeliversNonEmptyBuffersToTheCallback) {
    MemoryDataTransfer source(16, 2);
    std::vector<size_t> received;
    source.push({1, 2, 3});  // no callback: simply not passed on
    EXPECT_EQ(source.freeBuffers(), 2u);
    source.setNewBufferCallback([&](DataTransfer::BufferPtr b) { received.push_back(b->size()); });
    source.push({1, 2, 3});
    // A null buffer, an empty pool buffer and a zero-length push are all dropped before the
    // callback.
    source.pushBuffer(nullptr);
    auto recycled = source.makeBuffer(0);
    recycled->clear();
    source.pushBuffer(std::move(recycled));  // empty pool buffers are not delivered either
    source.push(nullptr, 0);
    EXPECT_EQ(received, std::vector<size_t>{3});
    EXPECT_EQ(source.freeBuffers(), 2u);  // every buffer back once nobody holds it

    DataTransfer::BufferPtr held;
    source.setNewBufferCallback([&](DataTransfer::BufferPtr b) { held = std::move(b); });
    source.push({7});
    EXPECT_EQ(source.freeBuffers(), 1u);  // the receiver is a co-owner
    held.reset();
    EXPECT_EQ(source.freeBuffers(), 2u);
    // A null callback stops delivery, so the later push leaves held untouched.
    source.setNewBufferCallback(nullptr);
    source.push({8});
    EXPECT_EQ(held, nullptr);
}

TEST(DataTransferTest, ReplacingTheCallbackWaitsForADeliveryInProgress) {
    MemoryDataTransfer source(16, 2);
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<int> old_calls{0};
    std::atomic<int> new_calls{0};
    source.setNewBufferCallback([&](DataTransfer::BufferPtr) {
        ++old_calls;
        inside = true;
        // The first callback blocks until release is set, with a 30 second bound.
        eventually([&] { return release.load(); }, std::chrono::seconds(30));
    });
    JoinedThread delivery([&] { source.push({1}); }, [&] { release = true; });
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    std::atomic<bool> replaced{false};
    JoinedThread replacer(
        [&] {
            source.setNewBufferCallback([&](DataTransfer::BufferPtr) { ++new_calls; });
            replaced = true;
        },
        [&] { release = true; });
    // The 50 ms pause gives the replacer time to finish if it did not block, so replaced still
    // being false shows the setter is waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(replaced.load());
    release = true;
    delivery.join();
    replacer.join();
    source.push({2});
    // The old callback saw only the first push, and the new one saw only the second.
    EXPECT_EQ(old_calls.load(), 1);
    EXPECT_EQ(new_calls.load(), 1);
}

}  // namespace
}  // namespace quorvix::test
