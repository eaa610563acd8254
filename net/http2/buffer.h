#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

namespace kelvane::http2 {

/// Fixed-size blocks recycled within one connection, so that the reader, the writer and the stream tasks do not
/// churn the allocator across threads. Not thread-safe: used under the session lock.
class BlockPool {
  public:
    static constexpr std::size_t kBlockSize = 64 * 1024;

    explicit BlockPool(std::size_t maxFree = 256) : maxFree_(maxFree) {}

    std::unique_ptr<char[]> Get() {
        if (free_.empty()) {
            return std::make_unique_for_overwrite<char[]>(kBlockSize);
        }
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    void Put(std::unique_ptr<char[]> b) {
        if (b && free_.size() < maxFree_) {
            free_.push_back(std::move(b));
        }
    }

  private:
    std::size_t maxFree_;
    std::vector<std::unique_ptr<char[]>> free_;
};

/// A FIFO of bytes held in pool blocks. An empty queue allocates nothing (every stream has two).
class ByteQueue {
  public:
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }

    void Append(BlockPool& pool, const char* data, std::size_t n) {
        while (n > 0) {
            if (chunks_.empty() || chunks_.back().end == BlockPool::kBlockSize) {
                chunks_.push_back(Chunk{pool.Get(), 0, 0});
            }
            Chunk& c = chunks_.back();
            std::size_t k = std::min(n, BlockPool::kBlockSize - c.end);
            std::memcpy(c.data.get() + c.end, data, k);
            c.end += k;
            data += k;
            n -= k;
            size_ += k;
        }
    }

    /// Moves up to n bytes to out; returns how many.
    std::size_t Take(BlockPool& pool, char* out, std::size_t n) {
        return consume(pool, n, [out](const char* p, std::size_t k, std::size_t at) { std::memcpy(out + at, p, k); });
    }

    /// Appends up to n bytes to out (a growing buffer); returns how many. Copied once, straight from the blocks.
    template <typename Buf>
    std::size_t TakeInto(BlockPool& pool, Buf& out, std::size_t n) {
        return consume(pool, n, [&out](const char* p, std::size_t k, std::size_t) { out.insert(out.end(), p, p + k); });
    }

    void Clear(BlockPool& pool) {
        for (auto& c : chunks_) {
            pool.Put(std::move(c.data));
        }
        chunks_.clear();
        size_ = 0;
    }

  private:
    // Hands up to n bytes to copy(data, count, offset) chunk by chunk and drops what was handed over.
    template <typename Copy>
    std::size_t consume(BlockPool& pool, std::size_t n, Copy copy) {
        std::size_t done = 0;
        while (done < n && !chunks_.empty()) {
            Chunk& c = chunks_.front();
            std::size_t k = std::min(n - done, c.end - c.begin);
            copy(c.data.get() + c.begin, k, done);
            c.begin += k;
            done += k;
            if (c.begin == c.end) {
                pool.Put(std::move(c.data));
                // A few chunks at most per stream buffer: moving the rest down is cheaper than a deque's nodes.
                chunks_.erase(chunks_.begin());
            }
        }
        size_ -= done;
        return done;
    }

    struct Chunk {
        std::unique_ptr<char[]> data;
        std::size_t begin;
        std::size_t end;
    };
    std::vector<Chunk> chunks_;
    std::size_t size_ = 0;
};

}  // namespace kelvane::http2
