// The record store: the bytes of many catalog records kept in one shared buffer, and
// fixed-size entries that point into it.
//
// A million-file catalog holds two million records. Kept as one heap object each (a name string
// and a byte array apiece), they cost several times their own size and an allocation apiece. Here
// each record's name and data are appended once to a ByteStore, in chunks that never move, and
// the record itself is a small fixed-size entry holding a 64-bit position into it; lists of
// entries live in ChunkedArrays, which grow without copying either. The clean-up works on the
// entries and patches record data in place; the new tree is written straight from the store.
#pragma once

#include <QtGlobal>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace catalogengine {

// Bytes appended in chunks of 4 MiB that never move or get copied. A position (Ref) stays valid
// until the store is cleared or rolled back past it; appended pieces are kept 2-byte aligned so
// that names can be read as UTF-16 units in place.
class ByteStore {
  public:
    using Ref = quint64;
    static constexpr unsigned kChunkBits = 22;
    static constexpr size_t kChunkSize = size_t(1) << kChunkBits;

    ByteStore() = default;
    ByteStore(const ByteStore &) = delete;
    ByteStore &operator=(const ByteStore &) = delete;

    // Room for n bytes (at most a chunk), to be filled by the caller; *ref is where it lies.
    char *append(size_t n, Ref *ref) {
        const size_t need = (n + 1) & ~size_t(1);
        if (m_chunks.empty() || m_used + need > kChunkSize) {
            m_chunks.emplace_back(new char[kChunkSize]);
            m_used = 0;
        }
        *ref = (Ref(m_chunks.size() - 1) << kChunkBits) | m_used;
        char *p = m_chunks.back().get() + m_used;
        m_used += need;
        return p;
    }
    Ref append(const void *bytes, size_t n) {
        Ref ref = 0;
        if (n)
            std::memcpy(append(n, &ref), bytes, n);
        return ref;
    }
    Ref appendUnits(std::u16string_view units) { return append(units.data(), units.size() * 2); }

    char *at(Ref r) { return m_chunks[size_t(r >> kChunkBits)].get() + (r & (kChunkSize - 1)); }
    const char *at(Ref r) const { return m_chunks[size_t(r >> kChunkBits)].get() + (r & (kChunkSize - 1)); }
    std::u16string_view units(Ref r, size_t count) const {
        return count ? std::u16string_view(reinterpret_cast<const char16_t *>(at(r)), count)
                     : std::u16string_view();
    }

    // Where the store ends now, and the store cut back to such a point.
    struct Mark {
        size_t chunks = 0, used = 0;
    };
    Mark mark() const { return {m_chunks.size(), m_used}; }
    void rollback(const Mark &m) {
        while (m_chunks.size() > m.chunks)
            m_chunks.pop_back();
        m_used = m.used;
    }
    void clear() {
        std::vector<std::unique_ptr<char[]>>().swap(m_chunks);
        m_used = 0;
    }

  private:
    std::vector<std::unique_ptr<char[]>> m_chunks;
    size_t m_used = 0; // bytes used in the last chunk
};

// A list of fixed-size entries in chunks of 2^Bits that never move: it grows without copying what
// it holds and without the doubling a vector needs.
template <typename T, unsigned Bits = 14> class ChunkedArray {
  public:
    static constexpr size_t kChunk = size_t(1) << Bits;

    ChunkedArray() = default;
    ChunkedArray(const ChunkedArray &) = delete;
    ChunkedArray &operator=(const ChunkedArray &) = delete;

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    T &operator[](size_t i) { return m_chunks[i >> Bits][i & (kChunk - 1)]; }
    const T &operator[](size_t i) const { return m_chunks[i >> Bits][i & (kChunk - 1)]; }
    T &back() { return (*this)[m_size - 1]; }
    T &push_back(const T &v) {
        if (m_size == m_chunks.size() * kChunk)
            m_chunks.emplace_back(new T[kChunk]);
        T &slot = (*this)[m_size++];
        slot = v;
        return slot;
    }
    // Drops the entries from n on (n at most size()).
    void truncate(size_t n) {
        m_size = n;
        while (m_chunks.size() > (m_size + kChunk - 1) / kChunk)
            m_chunks.pop_back();
    }
    void clear() {
        std::vector<std::unique_ptr<T[]>>().swap(m_chunks);
        m_size = 0;
    }

  private:
    std::vector<std::unique_ptr<T[]>> m_chunks;
    size_t m_size = 0;
};

} // namespace catalogengine
