/*
 * Caches decoded images by address. get() answers from the cache or adds a Loading entry and
 * queues the address. The worker loads and decodes outside the lock and then marks the entry Ready
 * or Failed. take_settled() tells the UI thread that some load finished and a repaint may show it.
 * forget_failed() lets a failed address be tried again on its next lookup.
 */
#include <ui/image_store.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace kavu::ui {

namespace {

struct Entry {
    ImageState state = ImageState::Loading;
    std::shared_ptr<const Image> image;
    // The decoded pixel size. It counts toward `cached_bytes` only while the entry is Ready.
    size_t bytes = 0;
    // A value of `clock`, bumped on every lookup; a smaller value means less recently used.
    uint64_t last_used = 0;
};

} // namespace

// One worker thread takes addresses from a queue, runs the loader and decodes
// the bytes; the UI thread only looks entries up. Decoded images past the
// byte budget are evicted least recently used first (an evicted address loads
// again on its next lookup).
struct ImageStore::Impl {
    ImageLoader loader;
    ImageStoreLimits limits;

    mutable std::mutex mutex;
    std::condition_variable work_ready;
    mutable std::condition_variable idle;
    std::unordered_map<std::string, Entry> entries;
    std::deque<std::string> queue;
    bool busy = false;
    // Set by the worker after each load, whether it succeeded or failed.
    bool settled = false; // a load finished since take_settled() last asked
    bool stopping = false;
    uint64_t clock = 0;
    size_t cached_bytes = 0;
    std::thread worker;

    void run();
    void evict_locked(const std::string& keep);
};

void ImageStore::Impl::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping)
            return;
        std::string address = std::move(queue.front());
        queue.pop_front();
        busy = true;
        // The lock is released for the load and decode, so get() on the UI thread never waits for
        // them.
        lock.unlock();

        std::optional<Image> decoded;
        if (auto bytes = loader(address))
            decoded = decode_image(*bytes, limits.max_dimension);

        lock.lock();
        busy = false;
        settled = true;
        auto it = entries.find(address);
        if (it != entries.end()) {
            if (decoded) {
                it->second.bytes = decoded->pixels.size();
                it->second.image = std::make_shared<const Image>(std::move(*decoded));
                it->second.state = ImageState::Ready;
                cached_bytes += it->second.bytes;
                // The address just loaded is passed as `keep`, so it survives eviction even when
                // it alone exceeds the budget.
                evict_locked(address);
            } else {
                it->second.state = ImageState::Failed;
            }
        }
        if (queue.empty())
            idle.notify_all();
    }
}

// Each round scans every entry for the Ready one with the smallest `last_used`. For example, with
// a budget of 10 MB and 12 MB cached, the oldest Ready images go until at most 10 MB remain, or
// only `keep` is left. Loading and Failed entries are never evicted.
void ImageStore::Impl::evict_locked(const std::string& keep) {
    while (cached_bytes > limits.max_cached_bytes) {
        auto victim = entries.end();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->second.state != ImageState::Ready || it->first == keep)
                continue;
            if (victim == entries.end() || it->second.last_used < victim->second.last_used)
                victim = it;
        }
        if (victim == entries.end())
            return;
        cached_bytes -= victim->second.bytes;
        entries.erase(victim);
    }
}

std::unique_ptr<ImageStore> ImageStore::create(ImageLoader loader, ImageStoreLimits limits) {
    auto impl = std::make_unique<Impl>();
    impl->loader = std::move(loader);
    impl->limits = limits;
    Impl* raw = impl.get();
    impl->worker = std::thread([raw] { raw->run(); });
    return std::unique_ptr<ImageStore>(new ImageStore(std::move(impl)));
}

ImageStore::ImageStore(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

ImageStore::~ImageStore() {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
    }
    m_impl->work_ready.notify_all();
    // The worker returns at its next wait, and addresses still queued are never loaded. If a load
    // is in progress, join waits for it to finish.
    m_impl->worker.join();
}

ImageLookup ImageStore::get(std::string_view address) {
    std::lock_guard lock(m_impl->mutex);
    std::string key(address);
    auto it = m_impl->entries.find(key);
    if (it == m_impl->entries.end()) {
        // The new entry is already present in Loading state, so further lookups of the same
        // address before the load finishes do not queue it again.
        Entry entry;
        entry.last_used = ++m_impl->clock;
        m_impl->entries.emplace(key, std::move(entry));
        m_impl->queue.push_back(std::move(key));
        m_impl->work_ready.notify_one();
        return {ImageState::Loading, nullptr};
    }
    it->second.last_used = ++m_impl->clock;
    return {it->second.state, it->second.image};
}

void ImageStore::forget_failed(std::string_view address) {
    std::lock_guard lock(m_impl->mutex);
    auto it = m_impl->entries.find(std::string(address));
    // Only Failed entries are removed, so a Ready or Loading address is left as it is.
    if (it != m_impl->entries.end() && it->second.state == ImageState::Failed)
        m_impl->entries.erase(it);
}

bool ImageStore::is_idle() const {
    std::lock_guard lock(m_impl->mutex);
    // An empty queue alone is not enough: `busy` covers the address the worker has already taken
    // and is still loading.
    return m_impl->queue.empty() && !m_impl->busy;
}

bool ImageStore::take_settled() {
    std::lock_guard lock(m_impl->mutex);
    return std::exchange(m_impl->settled, false);
}

bool ImageStore::block_until_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_impl->mutex);
    // Returns false if the timeout passes first. The worker signals `idle` only after a load that
    // leaves the queue empty.
    return m_impl->idle.wait_for(lock, timeout, [&] { return m_impl->queue.empty() && !m_impl->busy; });
}

size_t ImageStore::cached_bytes() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->cached_bytes;
}

namespace image_store {
void paint_image_cover(Scene& scene, std::shared_ptr<const Image> image, Rect rect, double radius,
                       float opacity) {
    scene.image_cover(std::move(image), rect, Radii::all(radius), opacity);
}
} // namespace image_store

} // namespace kavu::ui
