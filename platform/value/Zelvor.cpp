// The host value library: reference-counted values behind 32-bit handles.
//
// Handles. A handle packs a slot index (low 20 bits) and a generation (high 12 bits, 1..4095, so
// a handle is never 0). A live slot stores its whole handle; a free one stores the complement of
// its index, which no handle that leads to it can equal. Freeing a slot bumps its generation, so
// a released handle, or one that was never handed out, matches no live slot and every operation
// on it fails instead of touching memory. Freed slots are reused oldest first, and only while more
// than kSpareSlots wait: a host that creates and releases a value per request would otherwise
// cycle one slot and bring a released handle back to life after 4095 rounds; this way that takes
// at least 4095 * kSpareSlots creations (over four million), for the slots kept in reserve.
//
// Slots. The slots live in segments of kSegmentSlots that are never moved or freed once made: a
// fixed directory of atomic pointers (null until its segment exists) leads from an index to its
// slot, so a slot's address stays valid for the life of the process whatever the table does
// meanwhile. A value lives in its slot; releasing it empties the slot, it does not free it.
//
// Locks. Each slot has a spin lock of its own, and one table lock serves everything that spans
// values or changes their lifetime:
// - The slot lock guards every field of its slot: whoever reads or writes one holds it. Fields
//   that are written under the table lock too (handle, kind, children) may also be read under
//   the table lock alone; the reference count is the slot lock's alone, the generation the table
//   lock's alone.
// - Element calls (runs of elements too), counts, times and scalar reads take the slot lock only: a handle
// check, an
//   element access and an unlock, with no process-wide lock and no contention between threads
//   that work on different values. hvDim to a type-138 value with room for the count does too,
//   and so do hvAddRef and an hvRelease that is not the last: a driver holds the host's value for
//   each request it converts.
// - Creation, the last release, hvAppend, hvGetElemValue and every change of a value's kind or of
//   its arrays take the table lock first, then the slot lock of each value they change (one at a
//   time), and never the other way round: a slot lock's holder takes no other lock, so the two
//   levels cannot deadlock. Nested values (type-12 arrays) are walked under the table lock only.
//   A count that reaches 0 retires the handle in the same hold of the slot lock, so no hvAddRef
//   can revive a value that is being freed.
// - A value read while another thread releases or re-dimensions it: the reader holds the slot
//   lock across its handle check and its access, and the release or the reallocation needs the
//   same lock to retire the handle or to swap the arrays, so the reader sees either the old value
//   whole or a refusal. Storage that is replaced is destroyed after every lock is released.
// - A waiter spins briefly, then yields, so a holder that lost its processor gets it back.
//
// Dimensioning. Every element records the dimensioning (a 16-bit epoch of its value) in which it
// was last stored; an element of an older epoch is "never set". hvDim to a count within the room
// a type-138 value has therefore only bumps the epoch: no element is touched, nothing allocated.
// When the epoch wraps, every element is reset once (one pass in 65536 dimensionings).
//
// Decisions of this library:
// - A new value and a cleared value are empty and carry the timestamp 0 ("never stamped");
//   hvClear makes a value exactly as it was after hvCreate.
// - Element setters never grow an array: the index must be below the count given to hvDim.
// - Float or double to integer: truncated toward zero, NaN gives 0, values beyond the 64-bit
//   range saturate, then the result wraps to the target width as an integer cast does. This is a
//   C cast wherever a C cast is defined, and never undefined behaviour.
// - A run (hvSetElems*, hvGetElems*) gives each of its elements what that element's own call
//   gives, in one hold of the value's lock, so another thread sees the run whole or not at all.
// - hvAppend refuses an element that would make a value contain itself (directly or through
//   nested arrays): such a cycle could never be freed.
#include "zelvor.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex> // lock_guard
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(_MSC_VER)
#define NOINLINE __declspec(noinline)
#else
#define NOINLINE __attribute__((noinline))
#endif

namespace {

constexpr uint32_t kIndexBits = 20;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kMaxGeneration = 0xFFFu;
constexpr uint32_t kMaxSlots = 1u << kIndexBits;
constexpr uint32_t kSegmentBits = 8;
constexpr uint32_t kSegmentSlots = 1u << kSegmentBits;
constexpr uint32_t kSegments = kMaxSlots >> kSegmentBits;
constexpr size_t kMaxElements = 0xFFFF; // counts are 16-bit
constexpr size_t kSpareSlots = 1024;

// Handle lists use an allocator of this file, so their template code gets internal linkage and
// the library exports nothing but the hv* functions.
template <typename T> struct LocalAllocator : std::allocator<T> {
    template <typename U> struct rebind { using other = LocalAllocator<U>; };
    LocalAllocator() = default;
    template <typename U> LocalAllocator(const LocalAllocator<U>&) {}
};
using Handles = std::vector<HVALUE, LocalAllocator<HVALUE>>;

// Mutual exclusion for short sections: acquire on the exchange that takes it, release on the store
// that frees it.
class SpinLock {
  public:
    void lock() {
        if (!m_held.exchange(true, std::memory_order_acquire)) return;
        LockContended();
    }
    bool try_lock() { return !m_held.exchange(true, std::memory_order_acquire); }
    void unlock() { m_held.store(false, std::memory_order_release); }

  private:
    NOINLINE void LockContended() {
        for (unsigned spins = 0;;) {
            while (m_held.load(std::memory_order_relaxed)) {
                if (spins < 64) {
                    Pause();
                    ++spins;
                } else {
                    std::this_thread::yield();
                }
            }
            if (!m_held.exchange(true, std::memory_order_acquire)) return;
        }
    }
    static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    std::atomic<bool> m_held{false};
};

enum class Kind : uint8_t { Empty, Int, Text, Variants, Values };

// An element's stamp: the epoch of the dimensioning it was stored in (low half; an older one
// means never set) and its kind (high half), written with one store.
constexpr uint32_t Stamp(uint16_t epoch, int32_t kind) {
    return uint32_t(epoch) | uint32_t(kind) << 16;
}

struct Elem {
    uint32_t stamp = 0; // never set
    union {
        int64_t i = 0; // every integer kind, sign- or zero-extended
        double d;      // float and double
    };
};

// What a value owns on the heap, taken out of its slot to be released after the locks.
struct Storage {
    std::unique_ptr<Elem[]> elems;
    std::unique_ptr<std::string[]> texts;
    std::string sv;
    Handles children;
};

// A value's home. The fields the element calls use come first, in one cache line.
struct alignas(64) Slot {
    SpinLock lock;
    Kind kind = Kind::Empty;
    uint16_t epoch = 1;    // of the last dimensioning; elements start at 0, never set
    HVALUE handle = 0;     // the live handle, or ~index while the slot is free
    uint16_t count = 0;    // elements of a type-138 array, 0 for every other kind
    uint16_t capacity = 0; // room of the element array
    Storage own;           // elems and texts (the latter made with the first text element)
    int32_t iv = 0;
    double time = 0;
    uint32_t refs = 0;
    // The table lock's alone.
    uint32_t generation = 1;
};

// Index to segment; a segment is published (release) only once its slots are made.
std::atomic<Slot*> g_segments[kSegments] = {};

// The slot an index names, or null where no segment was made yet.
inline Slot* SlotOf(HVALUE h) {
    const uint32_t index = h & kIndexMask;
    Slot* segment = g_segments[index >> kSegmentBits].load(std::memory_order_acquire);
    return segment ? segment + (index & (kSegmentSlots - 1)) : nullptr;
}

// The slot of the handle this thread used last. A host fills or reads a value element by element,
// so nearly every element call finds its handle here and skips the directory. The entry is a
// shortcut to SlotOf(h) only, which never changes for a given h (segments never move): the handle
// is checked against the slot under its lock as before, so a released or forged handle is refused
// whether it came through here or not. Only where thread-local data costs one load (ELF).
#if defined(__ELF__)
struct LastSlot {
    HVALUE h;
    Slot* s;
};
__attribute__((tls_model("initial-exec"))) thread_local LastSlot t_last = {0, nullptr};

inline Slot* ElementSlotOf(HVALUE h) {
    if (t_last.h == h) return t_last.s; // handle 0 finds no slot
    Slot* s = SlotOf(h);
    if (s) t_last = {h, s};
    return s;
}
#else
inline Slot* ElementSlotOf(HVALUE h) {
    return SlotOf(h);
}
#endif

// Runs f(slot) under the slot's lock when h is the slot's live handle; 'refused' otherwise. When
// the lock is free at the first try, as it nearly always is, this is a short leaf with nothing to
// save; a taken lock is waited for out of line. The element calls pass their arguments on to a
// lambda without captures, so that nothing is built on the stack for the out-of-line call.
template <typename R, typename F, typename... A>
NOINLINE R OnValueContended(Slot* s, HVALUE h, R refused, F f, A... a) {
    std::lock_guard<SpinLock> g(s->lock);
    return s->handle == h ? f(*s, a...) : refused;
}
template <typename R, typename F, typename... A> inline R OnValue(HVALUE h, R refused, F f, A... a) {
    Slot* s = ElementSlotOf(h);
    if (!s) return refused;
    if (!s->lock.try_lock()) return OnValueContended(s, h, refused, f, a...);
    const R r = s->handle == h ? f(*s, a...) : refused;
    s->lock.unlock();
    return r;
}

// Takes the heap storage out of a value and makes it empty (the slot lock's holder, under the
// table lock); the caller releases the children and destroys the rest after the locks.
Storage TakeContent(Slot& s) {
    Storage out = std::move(s.own);
    s.own = Storage();
    s.kind = Kind::Empty;
    s.count = 0;
    s.capacity = 0;
    s.epoch = 1;
    s.iv = 0;
    return out;
}

// Storage taken out of a value: its children join the handles to release, the rest waits to be
// destroyed after the locks.
void PutAside(Storage content, Handles& release, std::vector<Storage>& freed) {
    release.insert(release.end(), content.children.begin(), content.children.end());
    content.children.clear();
    freed.push_back(std::move(content));
}

// Starts a new dimensioning of a type-138 value: every element is "never set" from now on.
void NextEpoch(Slot& s) {
    if (++s.epoch != 0) return;
    for (uint32_t k = 0; k < s.capacity; ++k)
        s.own.elems[k].stamp = 0;
    s.epoch = 1;
}

// Indexes of freed slots, first in, first out. A ring over a vector that only grows, so steady
// create and release cycles allocate nothing here.
class FreeSlots {
  public:
    size_t size() const { return m_count; }
    // Room for n indexes, so that Push (in a release, which cannot fail) never allocates.
    void Reserve(size_t n) {
        if (n <= m_ring.size()) return;
        size_t bigger = m_ring.empty() ? 64 : m_ring.size();
        while (bigger < n)
            bigger *= 2;
        Handles ring(bigger);
        for (size_t i = 0; i < m_count; ++i)
            ring[i] = m_ring[(m_head + i) & (m_ring.size() - 1)];
        m_ring.swap(ring);
        m_head = 0;
    }
    void Push(uint32_t index) { // only with room for it
        m_ring[(m_head + m_count) & (m_ring.size() - 1)] = index;
        ++m_count;
    }
    uint32_t Pop() { // only when size() > 0
        const uint32_t index = m_ring[m_head];
        m_head = (m_head + 1) & (m_ring.size() - 1);
        --m_count;
        return index;
    }

  private:
    Handles m_ring; // size is 0 or a power of two
    size_t m_head = 0;
    size_t m_count = 0;
};

struct Table {
    SpinLock lock;
    uint32_t made = 0; // slots handed out at least once; the segments cover them
    FreeSlots freeSlots;

    static Slot& At(uint32_t index) {
        return g_segments[index >> kSegmentBits].load(std::memory_order_relaxed)[index & (kSegmentSlots - 1)];
    }

    // The live slot of a handle (under the table lock).
    Slot* Get(HVALUE h) {
        Slot* s = SlotOf(h);
        return s && s->handle == h ? s : nullptr;
    }

    HVALUE Add() {
        uint32_t index;
        if (freeSlots.size() > kSpareSlots || (freeSlots.size() > 0 && made >= kMaxSlots)) {
            index = freeSlots.Pop();
        } else {
            if (made >= kMaxSlots) return 0;
            try {
                freeSlots.Reserve(size_t(made) + 1);
            } catch (const std::bad_alloc&) {
                return 0;
            }
            if (made % kSegmentSlots == 0 && !AddSegment(made)) return 0;
            index = made++;
        }
        Slot& s = At(index);
        std::lock_guard<SpinLock> g(s.lock);
        s.handle = (s.generation << kIndexBits) | index;
        s.refs = 1;
        return s.handle;
    }

    // Drops one reference of each handle, freeing values whose count reaches 0 together with
    // the values they hold. Iterative, so deep nesting cannot exhaust the stack; the freed
    // storage is handed to the caller to be destroyed after the lock is released.
    void ReleaseAll(Handles pending, std::vector<Storage>& freed) {
        while (!pending.empty()) {
            const HVALUE h = pending.back();
            pending.pop_back();
            Slot* s = SlotOf(h);
            if (!s) continue;
            Storage content;
            {
                std::lock_guard<SpinLock> g(s->lock);
                if (s->handle != h || --s->refs > 0) continue;
                // The last reference: the content goes and the handle retires in this one hold.
                content = TakeContent(*s);
                s->time = 0;
                s->handle = ~(h & kIndexMask);
            }
            s->generation = s->generation >= kMaxGeneration ? 1 : s->generation + 1;
            freeSlots.Push(h & kIndexMask);
            PutAside(std::move(content), pending, freed);
        }
    }

    // True when 'target' is 'from' or is held, at any depth, by 'from'.
    bool Reaches(HVALUE from, HVALUE target) {
        Handles stack{from};
        Handles seen;
        while (!stack.empty()) {
            const HVALUE h = stack.back();
            stack.pop_back();
            if (h == target) return true;
            bool known = false;
            for (HVALUE s : seen)
                if (s == h) known = true;
            if (known) continue;
            seen.push_back(h);
            if (Slot* s = Get(h)) stack.insert(stack.end(), s->own.children.begin(), s->own.children.end());
        }
        return false;
    }

  private:
    static bool AddSegment(uint32_t first) {
        Slot* segment = new (std::nothrow) Slot[kSegmentSlots];
        if (!segment) return false;
        for (uint32_t k = 0; k < kSegmentSlots; ++k)
            segment[k].handle = ~(first + k);
        g_segments[first >> kSegmentBits].store(segment, std::memory_order_release);
        return true;
    }
};

// Never destroyed: hosts and drivers may release values from their own static destructors,
// which can run after this library's statics would have been torn down. The segments are never
// freed either, for the same reason and because element calls may hold on to their slots.
Table& table() {
    static Table* t = new Table;
    return *t;
}

// Empties a live value and then runs f(slot) on it, in one hold of its slot lock (under the table
// lock), so that a reader sees the old content or the new one. What it held is released, and
// destroyed after the locks. False when h names no live value.
template <typename F> bool Rewrite(HVALUE h, F f) {
    std::vector<Storage> freed;
    std::lock_guard<SpinLock> g(table().lock);
    Slot* s = table().Get(h);
    if (!s) return false;
    Storage content;
    {
        std::lock_guard<SpinLock> gs(s->lock);
        content = TakeContent(*s);
        f(*s);
    }
    Handles release;
    PutAside(std::move(content), release, freed);
    table().ReleaseAll(std::move(release), freed);
    return true;
}

int64_t ToInt64(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return int64_t(d);
}

float ToFloat(double d) {
    if (std::isfinite(d) && std::fabs(d) > double(FLT_MAX))
        return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return float(d);
}

constexpr bool IsRealKind(int32_t k) {
    return k == HV_ELEM_FLOAT || k == HV_ELEM_DOUBLE;
}

// A number stored in an element (stamp: Stamp(epoch, K) of its value). Number setters free
// nothing: a text element keeps its storage for the next text.
template <int32_t K, typename T> void StoreNum(Elem& e, uint32_t stamp, T v) {
    e.stamp = stamp;
    if constexpr (IsRealKind(K))
        e.d = double(v);
    else
        e.i = int64_t(v);
}

template <int32_t K, typename T> int32_t SetNumElem(HVALUE h, uint16_t i, T value) {
    return OnValue(
        h, 0,
        [](Slot& s, uint16_t k, T v) {
            if (k >= s.count) return 0;
            StoreNum<K>(s.own.elems[k], Stamp(s.epoch, K), v);
            return 1;
        },
        i, value);
}

// f(a[k], b[k]) for k = 0 .. n - 1, four to a round: in a run the loop's own counting and branch
// would be a good part of what one element costs.
template <typename A, typename B, typename F> inline void EachPair(A* a, B* b, uint32_t n, F f) {
    for (; n >= 4; n -= 4, a += 4, b += 4) {
        f(a[0], b[0]);
        f(a[1], b[1]);
        f(a[2], b[2]);
        f(a[3], b[3]);
    }
    for (; n > 0; --n, ++a, ++b)
        f(*a, *b);
}

// A run stores what the setter of each element would, under one hold of the value's lock; the
// elements from the count on are refused, as each one's own call would be.
template <int32_t K, typename T> int32_t SetNumRun(HVALUE h, uint16_t first, uint16_t n, const T* values) {
    if (!values) return 0;
    return OnValue(
        h, 0,
        [](Slot& s, uint16_t k0, uint16_t m, const T* v) {
            const uint32_t end = std::min<uint32_t>(uint32_t(k0) + m, s.count);
            if (end <= k0) return 0;
            const uint32_t stamp = Stamp(s.epoch, K);
            Elem* e = s.own.elems.get() + k0;
            EachPair(e, v, end - k0, [stamp](Elem& to, T from) { StoreNum<K>(to, stamp, from); });
            return int32_t(end - k0);
        },
        first, n, values);
}

template <typename T> T FromInt(int64_t i) {
    return T(i);
}
template <> float FromInt<float>(int64_t i) {
    return float(i);
}
template <> double FromInt<double>(int64_t i) {
    return double(i);
}

template <typename T> T FromReal(double d) {
    return T(ToInt64(d));
}
template <> float FromReal<float>(double d) {
    return ToFloat(d);
}
template <> double FromReal<double>(double d) {
    return d;
}

// The element's kind, HV_ELEM_NONE when it was not stored in the value's dimensioning epoch.
int32_t KindOf(const Elem& e, uint16_t epoch) {
    return uint16_t(e.stamp) == epoch ? int32_t(e.stamp >> 16) : HV_ELEM_NONE;
}
int32_t KindOf(const Slot& s, uint16_t i) {
    return KindOf(s.own.elems[i], s.epoch);
}

// An element (of a value in that epoch) as a number getter reads it: false, and *to untouched,
// for a text or an element never set.
template <typename T> bool LoadNum(const Elem& e, uint16_t epoch, T* to) {
    // The kind counted from I8 on, with the epoch's difference in the high half: one unsigned
    // comparison tells an integer of this epoch, which nearly every element read is.
    const uint32_t d = e.stamp - Stamp(epoch, HV_ELEM_I8);
    const uint32_t fromI8 = d >> 16 | d << 16;
    if (fromI8 <= uint32_t(HV_ELEM_U32 - HV_ELEM_I8)) {
        *to = FromInt<T>(e.i);
        return true;
    }
    if (fromI8 - uint32_t(HV_ELEM_FLOAT - HV_ELEM_I8) <= uint32_t(HV_ELEM_DOUBLE - HV_ELEM_FLOAT)) {
        *to = FromReal<T>(e.d);
        return true;
    }
    return false;
}

template <typename T> int32_t GetNumElem(HVALUE h, uint16_t i, T* out) {
    if (!out) return 0;
    return OnValue(
        h, 0,
        [](const Slot& s, uint16_t k, T* to) {
            return k < s.count && LoadNum(s.own.elems[k], s.epoch, to) ? 1 : 0;
        },
        i, out);
}

// An element known to be of kind K (of the value's epoch), as a number getter reads it.
template <int32_t K, typename T> T LoadKnown(const Elem& e) {
    if constexpr (IsRealKind(K))
        return FromReal<T>(e.d);
    else
        return FromInt<T>(e.i);
}

#if defined(__SSE2__)
static_assert(sizeof(Elem) == 16 && offsetof(Elem, stamp) == 0 && offsetof(Elem, i) == 8,
              "the vector loads take an element as four 32-bit lanes: stamp, padding, value low, high");

// Four elements as two vectors: their stamps and the low halves of their values.
inline void SplitFour(const Elem* e, __m128i& stamps, __m128i& values) {
    const __m128 e0 = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e)));
    const __m128 e1 = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e + 1)));
    const __m128 e2 = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e + 2)));
    const __m128 e3 = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e + 3)));
    // {stamp, value} of two elements each, then the four stamps and the four values apart.
    const __m128 a = _mm_shuffle_ps(e0, e1, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 b = _mm_shuffle_ps(e2, e3, _MM_SHUFFLE(2, 0, 2, 0));
    stamps = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    values = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Eight elements into to[0..7] when all eight have the stamp 'same' (a 16-bit kind of the value's
// epoch), compared and packed in vectors without a look at each element; false, with nothing
// written, when any has another.
inline bool LoadEight16(const Elem* e, uint32_t same, uint16_t* to) {
    __m128i s0, v0, s1, v1;
    SplitFour(e, s0, v0);
    SplitFour(e + 4, s1, v1);
    const __m128i want = _mm_set1_epi32(int32_t(same));
    if (_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi32(s0, want), _mm_cmpeq_epi32(s1, want))) != 0xFFFF)
        return false;
    // The low 16 bits of each, as the element's getter casts them: sign-extended from bit 15 so
    // that the signed pack keeps them as they are.
    v0 = _mm_srai_epi32(_mm_slli_epi32(v0, 16), 16);
    v1 = _mm_srai_epi32(_mm_slli_epi32(v1, 16), 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_packs_epi32(v0, v1));
    return true;
}
#endif

// A run reads what the getter of each element would, under one hold of the value's lock: an
// element that getter refuses leaves its target untouched, and the run goes on. K is the kind the
// target type is stored as: four elements all of it (as a host that fills a value with one
// setter leaves them) are told by one comparison and copied without a look at each kind; 16-bit
// ones eight at a time in vectors where the processor has SSE2.
template <int32_t K, typename T> int32_t GetNumRun(HVALUE h, uint16_t first, uint16_t n, T* out) {
    if (!out) return 0;
    return OnValue(
        h, 0,
        [](const Slot& s, uint16_t k0, uint16_t m, T* to) {
            const uint32_t end = std::min<uint32_t>(uint32_t(k0) + m, s.count);
            if (end <= k0) return 0;
            // Held in locals: a store through 'to' might otherwise change them, as far as the
            // compiler can tell.
            const Elem* e = s.own.elems.get() + k0;
            const uint16_t epoch = s.epoch;
            const uint32_t same = Stamp(epoch, K);
            int32_t read = 0;
            uint32_t left = end - k0;
#if defined(__SSE2__)
            if constexpr (K == HV_ELEM_U16 && std::is_same<T, uint16_t>::value) {
                for (; left >= 8; left -= 8, e += 8, to += 8) {
                    if (LoadEight16(e, same, to)) {
                        read += 8;
                        continue;
                    }
                    for (uint32_t j = 0; j < 8; ++j)
                        read += LoadNum(e[j], epoch, &to[j]) ? 1 : 0;
                }
            }
#endif
            for (; left >= 4; left -= 4, e += 4, to += 4) {
                if (((e[0].stamp ^ same) | (e[1].stamp ^ same) | (e[2].stamp ^ same) | (e[3].stamp ^ same)) ==
                    0) {
                    to[0] = LoadKnown<K, T>(e[0]);
                    to[1] = LoadKnown<K, T>(e[1]);
                    to[2] = LoadKnown<K, T>(e[2]);
                    to[3] = LoadKnown<K, T>(e[3]);
                    read += 4;
                    continue;
                }
                for (uint32_t j = 0; j < 4; ++j)
                    read += LoadNum(e[j], epoch, &to[j]) ? 1 : 0;
            }
            for (; left > 0; --left, ++e, ++to)
                read += LoadNum(*e, epoch, to) ? 1 : 0;
            return read;
        },
        first, n, out);
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

} // namespace

extern "C" {

HVALUE hvCreate(void) {
    std::lock_guard<SpinLock> g(table().lock);
    return table().Add();
}

void hvAddRef(HVALUE h) {
    // A saturated count keeps the value alive for good rather than freeing it too early.
    OnValue(h, 0, [](Slot& s) {
        if (s.refs < std::numeric_limits<uint32_t>::max()) ++s.refs;
        return 0;
    });
}

void hvRelease(HVALUE h) {
    // Dropping a reference that is not the last one frees nothing: the value's own lock will do.
    // The last one (as it was seen here) goes through the table, which looks again.
    constexpr int kLast = 2;
    const int dropped = OnValue(h, 0, [](Slot& s) {
        if (s.refs <= 1) return kLast;
        --s.refs;
        return 1;
    });
    if (dropped != kLast) return;
    std::vector<Storage> freed;
    {
        std::lock_guard<SpinLock> g(table().lock);
        table().ReleaseAll({h}, freed);
    }
    // freed storage is destroyed here, after the lock
}

void hvClear(HVALUE h) {
    Rewrite(h, [](Slot& v) { v.time = 0; });
}

int32_t hvDim(HVALUE h, uint16_t type, uint16_t count) {
    if (type == HV_TYPE_VARIANT_ARRAY) {
        // A host dimensions the same value for every read: with room for the count, a new epoch
        // is all it takes, under the value's own lock.
        const int32_t quick = OnValue(h, 0, [=](Slot& s) {
            if (s.kind != Kind::Variants || count > s.capacity) return 2;
            s.count = count;
            NextEpoch(s);
            return 1;
        });
        if (quick != 2) return quick;
        std::unique_ptr<Elem[]> elems(count ? new (std::nothrow) Elem[count] : nullptr);
        if (count && !elems) return 0;
        return Rewrite(h, [&](Slot& v) {
            v.kind = Kind::Variants;
            v.own.elems = std::move(elems);
            v.capacity = count;
            v.count = count;
        });
    }
    if (type == HV_TYPE_VALUE_ARRAY) {
        // A value array is filled by hvAppend only; the count does not apply.
        return Rewrite(h, [](Slot& v) { v.kind = Kind::Values; });
    }
    return 0;
}

int32_t hvIsArray(HVALUE h) {
    return OnValue(h, 0,
                   [](const Slot& s) { return s.kind == Kind::Variants || s.kind == Kind::Values ? 1 : 0; });
}

uint16_t hvGetCount(HVALUE h) {
    return OnValue(h, uint16_t(0), [](const Slot& s) {
        if (s.kind == Kind::Values) return uint16_t(s.own.children.size());
        return uint16_t(s.count);
    });
}

int32_t hvAppend(HVALUE array, HVALUE element) {
    std::lock_guard<SpinLock> g(table().lock);
    Table& t = table();
    Slot* a = t.Get(array);
    Slot* e = t.Get(element);
    if (!a || !e || a->kind != Kind::Values) return 0;
    if (a->own.children.size() >= kMaxElements) return 0;
    if (t.Reaches(element, array)) return 0;
    // Room first, so that nothing can fail once the element's count is raised: that count is its
    // own lock's, and another thread may release a reference of it at any moment.
    try {
        std::lock_guard<SpinLock> ga(a->lock);
        Handles& children = a->own.children;
        if (children.size() == children.capacity())
            children.reserve(children.empty() ? 4 : 2 * children.size());
    } catch (const std::bad_alloc&) {
        return 0;
    }
    {
        std::lock_guard<SpinLock> ge(e->lock);
        if (e->refs == std::numeric_limits<uint32_t>::max()) return 0;
        ++e->refs;
    }
    std::lock_guard<SpinLock> ga(a->lock);
    a->own.children.push_back(element);
    return 1;
}

int32_t hvSetInt(HVALUE h, int32_t value) {
    return Rewrite(h, [=](Slot& v) {
        v.kind = Kind::Int;
        v.iv = value;
    });
}

int32_t hvGetInt(HVALUE h, int32_t* out) {
    if (!out) return 0;
    return OnValue(h, 0, [=](const Slot& s) {
        if (s.kind != Kind::Int) return 0;
        *out = s.iv;
        return 1;
    });
}

int32_t hvGetLong(HVALUE h, int32_t* out) {
    if (!out) return 0;
    if (hvGetInt(h, out)) return 1;
    return GetNumElem<int32_t>(h, 0, out);
}

int32_t hvSetStr(HVALUE h, const char* s) {
    if (!s) return 0;
    std::string text;
    try {
        text = s;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return Rewrite(h, [&](Slot& v) {
        v.kind = Kind::Text;
        v.own.sv = std::move(text);
    });
}

int32_t hvGetStr(HVALUE h, const char** out) {
    if (!out) return 0;
    return OnValue(h, 0, [=](const Slot& s) {
        if (s.kind != Kind::Text) return 0;
        *out = s.own.sv.c_str();
        return 1;
    });
}

double hvNow(void) {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

int32_t hvSetTime(HVALUE h, double t) {
    if (!std::isfinite(t)) return 0;
    return OnValue(h, 0, [=](Slot& s) {
        s.time = t;
        return 1;
    });
}

double hvGetTime(HVALUE h) {
    return OnValue(h, 0.0, [](const Slot& s) { return s.time; });
}

void hvTimeToFields(const HVTIME* t, HVTIMEFIELDS* f) {
    if (!t || !f) return;
    HVTIME in;
    std::memcpy(&in, t, sizeof in); // byte-packed: no aligned access
    const int64_t total = int64_t(in.dwSeconds) + in.wMilliseconds / 1000;
    const int64_t days = total / 86400;
    const int64_t secs = total % 86400;
    int64_t year;
    unsigned month, day;
    CivilFromDays(days, year, month, day);
    HVTIMEFIELDS out;
    out.wYear = uint16_t(year);
    out.byMonth = uint8_t(month);
    out.byDay = uint8_t(day);
    out.byHour = uint8_t(secs / 3600);
    out.byMinute = uint8_t(secs / 60 % 60);
    out.bySecond = uint8_t(secs % 60);
    out.wMilliseconds = uint16_t(in.wMilliseconds % 1000);
    std::memcpy(f, &out, sizeof out);
}

int32_t hvSetElemI8(HVALUE h, uint16_t i, int8_t v) {
    return SetNumElem<HV_ELEM_I8>(h, i, v);
}
int32_t hvSetElemU8(HVALUE h, uint16_t i, uint8_t v) {
    return SetNumElem<HV_ELEM_U8>(h, i, v);
}
int32_t hvSetElemI16(HVALUE h, uint16_t i, int16_t v) {
    return SetNumElem<HV_ELEM_I16>(h, i, v);
}
int32_t hvSetElemU16(HVALUE h, uint16_t i, uint16_t v) {
    return SetNumElem<HV_ELEM_U16>(h, i, v);
}
int32_t hvSetElemI32(HVALUE h, uint16_t i, int32_t v) {
    return SetNumElem<HV_ELEM_I32>(h, i, v);
}
int32_t hvSetElemU32(HVALUE h, uint16_t i, uint32_t v) {
    return SetNumElem<HV_ELEM_U32>(h, i, v);
}
int32_t hvSetElemFloat(HVALUE h, uint16_t i, float v) {
    return SetNumElem<HV_ELEM_FLOAT>(h, i, v);
}
int32_t hvSetElemDouble(HVALUE h, uint16_t i, double v) {
    return SetNumElem<HV_ELEM_DOUBLE>(h, i, v);
}

int32_t hvSetElemStr(HVALUE h, uint16_t i, const char* text) {
    if (!text) return 0;
    return OnValue(h, 0, [=](Slot& s) {
        if (i >= s.count) return 0;
        // The texts are made with the first text element; a text keeps its storage for the next.
        if (!s.own.texts) {
            s.own.texts.reset(new (std::nothrow) std::string[s.capacity]);
            if (!s.own.texts) return 0;
        }
        try {
            s.own.texts[i] = text;
        } catch (const std::bad_alloc&) {
            return 0;
        }
        Elem& e = s.own.elems[i];
        e.stamp = Stamp(s.epoch, HV_ELEM_TEXT);
        e.i = 0;
        return 1;
    });
}

int32_t hvGetElemI8(HVALUE h, uint16_t i, int8_t* v) {
    return GetNumElem(h, i, v);
}
int32_t hvGetElemU8(HVALUE h, uint16_t i, uint8_t* v) {
    return GetNumElem(h, i, v);
}
int32_t hvGetElemI16(HVALUE h, uint16_t i, int16_t* v) {
    return GetNumElem(h, i, v);
}
int32_t hvGetElemU16(HVALUE h, uint16_t i, uint16_t* v) {
    return GetNumElem(h, i, v);
}
int32_t hvGetElemI32(HVALUE h, uint16_t i, int32_t* v) {
    return GetNumElem(h, i, v);
}
int32_t hvGetElemU32(HVALUE h, uint16_t i, uint32_t* v) {
    return GetNumElem(h, i, v);
}
int32_t hvGetElemFloat(HVALUE h, uint16_t i, float* v) {
    return GetNumElem(h, i, v);
}
int32_t hvGetElemDouble(HVALUE h, uint16_t i, double* v) {
    return GetNumElem(h, i, v);
}

int32_t hvGetElemStr(HVALUE h, uint16_t i, const char** out) {
    if (!out) return 0;
    return OnValue(h, 0, [=](const Slot& s) {
        if (i >= s.count || KindOf(s, i) != HV_ELEM_TEXT) return 0;
        *out = s.own.texts[i].c_str();
        return 1;
    });
}

int32_t hvGetElemType(HVALUE h, uint16_t i) {
    return OnValue(h, -1, [=](const Slot& s) {
        if (i < s.count) return KindOf(s, i);
        if (s.kind == Kind::Values && i < s.own.children.size()) return int32_t(HV_ELEM_VALUE);
        return -1;
    });
}

HVALUE hvGetElemValue(HVALUE h, uint16_t i) {
    std::lock_guard<SpinLock> g(table().lock);
    const Slot* s = table().Get(h);
    if (!s || s->kind != Kind::Values || i >= s->own.children.size()) return 0;
    const HVALUE child = s->own.children[i];
    Slot* c = table().Get(child);
    if (!c) return 0;
    std::lock_guard<SpinLock> gc(c->lock);
    if (c->refs == std::numeric_limits<uint32_t>::max()) return 0;
    ++c->refs;
    return child;
}

int32_t hvSetElemsI8(HVALUE h, uint16_t first, uint16_t n, const int8_t* v) {
    return SetNumRun<HV_ELEM_I8>(h, first, n, v);
}
int32_t hvSetElemsU8(HVALUE h, uint16_t first, uint16_t n, const uint8_t* v) {
    return SetNumRun<HV_ELEM_U8>(h, first, n, v);
}
int32_t hvSetElemsI16(HVALUE h, uint16_t first, uint16_t n, const int16_t* v) {
    return SetNumRun<HV_ELEM_I16>(h, first, n, v);
}
int32_t hvSetElemsU16(HVALUE h, uint16_t first, uint16_t n, const uint16_t* v) {
    return SetNumRun<HV_ELEM_U16>(h, first, n, v);
}
int32_t hvSetElemsI32(HVALUE h, uint16_t first, uint16_t n, const int32_t* v) {
    return SetNumRun<HV_ELEM_I32>(h, first, n, v);
}
int32_t hvSetElemsU32(HVALUE h, uint16_t first, uint16_t n, const uint32_t* v) {
    return SetNumRun<HV_ELEM_U32>(h, first, n, v);
}
int32_t hvSetElemsFloat(HVALUE h, uint16_t first, uint16_t n, const float* v) {
    return SetNumRun<HV_ELEM_FLOAT>(h, first, n, v);
}
int32_t hvSetElemsDouble(HVALUE h, uint16_t first, uint16_t n, const double* v) {
    return SetNumRun<HV_ELEM_DOUBLE>(h, first, n, v);
}

int32_t hvGetElemsU8(HVALUE h, uint16_t first, uint16_t n, uint8_t* v) {
    return GetNumRun<HV_ELEM_U8>(h, first, n, v);
}
int32_t hvGetElemsU16(HVALUE h, uint16_t first, uint16_t n, uint16_t* v) {
    return GetNumRun<HV_ELEM_U16>(h, first, n, v);
}
int32_t hvGetElemsU32(HVALUE h, uint16_t first, uint16_t n, uint32_t* v) {
    return GetNumRun<HV_ELEM_U32>(h, first, n, v);
}
int32_t hvGetElemsFloat(HVALUE h, uint16_t first, uint16_t n, float* v) {
    return GetNumRun<HV_ELEM_FLOAT>(h, first, n, v);
}
int32_t hvGetElemsDouble(HVALUE h, uint16_t first, uint16_t n, double* v) {
    return GetNumRun<HV_ELEM_DOUBLE>(h, first, n, v);
}

} // extern "C"
