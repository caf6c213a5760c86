// The host value library: reference-counted values behind 32-bit handles.
//
// A handle packs a table index (low 20 bits) and a generation (high 12 bits, 1..4095, so a handle
// is never 0). Freeing a slot bumps its generation, so a released handle, or one that was never
// handed out, matches no live slot and every operation on it fails instead of touching memory.
// Freed slots are reused oldest first, and only while more than kSpareSlots wait: a host that
// creates and releases a value per request would otherwise cycle one slot and bring a released
// handle back to life after 4095 rounds; this way that takes at least 4095 * kSpareSlots
// creations (over four million), for 16 KB of slots kept in reserve.
// One lock guards the whole table: values are small and operations short, and a single lock
// keeps nested values (type-12 arrays) free of lock-order problems. It is a spin lock that yields
// its time slice while it waits: an element store costs one atomic exchange and one plain store
// instead of two library calls, and a host stores every element of a tag with one call each.
//
// Decisions of this library:
// - A new value and a cleared value are empty and carry the timestamp 0 ("never stamped");
//   hvClear makes a value exactly as it was after hvCreate.
// - Element setters never grow an array: the index must be below the count given to hvDim.
// - Float or double to integer: truncated toward zero, NaN gives 0, values beyond the 64-bit
//   range saturate, then the result wraps to the target width as an integer cast does. This is a
//   C cast wherever a C cast is defined, and never undefined behaviour.
// - hvAppend refuses an element that would make a value contain itself (directly or through
//   nested arrays): such a cycle could never be freed.
#include "zelvor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cfloat>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex> // lock_guard, unique_lock
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(_MSC_VER)
#define NOINLINE __declspec(noinline)
#else
#define NOINLINE __attribute__((noinline))
#endif

namespace {

constexpr uint32_t kIndexBits = 20;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
constexpr uint32_t kMaxGeneration = 0xFFFu;
constexpr size_t kMaxSlots = size_t(1) << kIndexBits;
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

enum class Kind { Empty, Int, Text, Variants, Values };

struct Elem {
    int32_t kind = HV_ELEM_NONE;
    int64_t i = 0; // every integer kind, sign- or zero-extended
    double d = 0;  // float and double
    std::string s;
};

struct Value {
    Kind kind = Kind::Empty;
    int32_t iv = 0;
    std::string sv;
    std::vector<Elem> elems; // Kind::Variants
    Handles children;        // Kind::Values, one reference each
    double time = 0;
    uint32_t refs = 1;
};

// Mutual exclusion for short sections: acquire on the exchange that takes it, release on the store
// that frees it. A waiter spins briefly, then yields, so a holder that lost its processor gets it
// back instead of the waiters burning it.
class TableLock {
  public:
    void lock() {
        if (!m_held.exchange(true, std::memory_order_acquire)) return;
        LockContended();
    }
    bool try_lock() { return !m_held.exchange(true, std::memory_order_acquire); }
    void unlock() { m_held.store(false, std::memory_order_release); }

  private:
    // Out of line, so the uncontended path of every element call stays a few instructions with
    // no registers to save.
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

struct Slot {
    uint32_t generation = 1;
    std::unique_ptr<Value> value;
};

// Indexes of freed slots, first in, first out. A ring over a vector that only grows, so steady
// create and release cycles allocate nothing here.
class FreeSlots {
  public:
    size_t size() const { return m_count; }
    void Push(uint32_t index) {
        if (m_count == m_ring.size()) Grow();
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
    void Grow() {
        Handles bigger(m_ring.empty() ? 64 : m_ring.size() * 2);
        for (size_t i = 0; i < m_count; ++i)
            bigger[i] = m_ring[(m_head + i) & (m_ring.size() - 1)];
        m_ring.swap(bigger);
        m_head = 0;
    }
    Handles m_ring; // size is 0 or a power of two
    size_t m_head = 0;
    size_t m_count = 0;
};

struct Table {
    TableLock lock;
    std::vector<Slot> slots;
    FreeSlots freeSlots;

    Value* Get(HVALUE h) {
        const uint32_t index = h & kIndexMask;
        const uint32_t generation = h >> kIndexBits;
        if (generation == 0 || index >= slots.size()) return nullptr;
        Slot& slot = slots[index];
        if (slot.generation != generation || !slot.value) return nullptr;
        return slot.value.get();
    }

    HVALUE Add(std::unique_ptr<Value> v) {
        uint32_t index;
        if (freeSlots.size() > kSpareSlots || (freeSlots.size() > 0 && slots.size() >= kMaxSlots)) {
            index = freeSlots.Pop();
        } else {
            if (slots.size() >= kMaxSlots) return 0;
            slots.emplace_back();
            index = uint32_t(slots.size() - 1);
        }
        Slot& slot = slots[index];
        slot.value = std::move(v);
        return (slot.generation << kIndexBits) | index;
    }

    // Takes the value out of its slot and retires the handle.
    std::unique_ptr<Value> Remove(HVALUE h) {
        Slot& slot = slots[h & kIndexMask];
        std::unique_ptr<Value> v = std::move(slot.value);
        slot.generation = slot.generation >= kMaxGeneration ? 1 : slot.generation + 1;
        freeSlots.Push(h & kIndexMask);
        return v;
    }

    // Drops one reference of each handle, freeing values whose count reaches 0 together with
    // the values they hold. Iterative, so deep nesting cannot exhaust the stack; the freed
    // values are handed to the caller to be destroyed after the lock is released.
    void ReleaseAll(Handles pending, std::vector<std::unique_ptr<Value>>& freed) {
        while (!pending.empty()) {
            const HVALUE h = pending.back();
            pending.pop_back();
            Value* v = Get(h);
            if (!v) continue;
            if (--v->refs > 0) continue;
            std::unique_ptr<Value> owned = Remove(h);
            pending.insert(pending.end(), owned->children.begin(), owned->children.end());
            owned->children.clear();
            freed.push_back(std::move(owned));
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
            if (Value* v = Get(h)) stack.insert(stack.end(), v->children.begin(), v->children.end());
        }
        return false;
    }
};

// Never destroyed: hosts and drivers may release values from their own static destructors,
// which can run after this library's statics would have been torn down.
// The table once made, for the element calls' short road (which must not start it itself).
std::atomic<Table*> g_pReadyTable{nullptr};

Table& table() {
    static Table* t = [] {
        Table* made = new Table;
        g_pReadyTable.store(made, std::memory_order_release);
        return made;
    }();
    return *t;
}

// Runs Op(table, args...) under the lock. The element calls, one per element of every tag, take
// this: when the table exists and the lock is free at the first try, the call is a short leaf
// with nothing to save; the first call of the process and a contended lock go the long way round.
template <auto Op, typename... A> NOINLINE int32_t LockedSlow(A... args) {
    Table& t = table();
    std::lock_guard<TableLock> g(t.lock);
    return Op(t, args...);
}
template <auto Op, typename... A> inline int32_t Locked(A... args) {
    Table* t = g_pReadyTable.load(std::memory_order_acquire);
    if (!t || !t->lock.try_lock()) return LockedSlow<Op>(args...);
    const int32_t r = Op(*t, args...);
    t->lock.unlock();
    return r;
}

// Removes the content of a value; the held child handles are returned for release.
Handles Empty(Value& v) {
    Handles children = std::move(v.children);
    v.children.clear();
    v.kind = Kind::Empty;
    v.iv = 0;
    v.sv.clear();
    v.elems.clear();
    return children;
}

// Empties the value, then releases what it held, outside the lock.
class Editor {
  public:
    Editor() : m_guard(table().lock) {}
    ~Editor() {
        if (!m_drop.empty()) table().ReleaseAll(std::move(m_drop), m_freed);
        m_guard.unlock();
        m_freed.clear();
    }
    Value* Get(HVALUE h) { return table().Get(h); }
    void Drop(Handles handles) { m_drop.insert(m_drop.end(), handles.begin(), handles.end()); }

  private:
    std::unique_lock<TableLock> m_guard;
    Handles m_drop;
    std::vector<std::unique_ptr<Value>> m_freed;
};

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

bool IsIntKind(int32_t k) {
    return k >= HV_ELEM_I8 && k <= HV_ELEM_U32;
}
bool IsRealKind(int32_t k) {
    return k == HV_ELEM_FLOAT || k == HV_ELEM_DOUBLE;
}

// Element k of a type-138 array, or null.
Elem* VariantAt(Value* v, uint16_t i) {
    if (!v || v->kind != Kind::Variants || i >= v->elems.size()) return nullptr;
    return &v->elems[i];
}

// Number setters free nothing (a text element keeps its storage for the next text), so they need
// only the lock, not an Editor.
int32_t StoreInt(Table& t, HVALUE h, uint16_t i, int32_t kind, int64_t v) {
    Elem* e = VariantAt(t.Get(h), i);
    if (!e) return 0;
    e->kind = kind;
    e->i = v;
    e->d = 0;
    e->s.clear();
    return 1;
}

int32_t StoreReal(Table& t, HVALUE h, uint16_t i, int32_t kind, double v) {
    Elem* e = VariantAt(t.Get(h), i);
    if (!e) return 0;
    e->kind = kind;
    e->d = v;
    e->i = 0;
    e->s.clear();
    return 1;
}

template <typename T> int32_t SetIntElem(HVALUE h, uint16_t i, int32_t kind, T value) {
    return Locked<StoreInt>(h, i, kind, int64_t(value));
}

int32_t SetRealElem(HVALUE h, uint16_t i, int32_t kind, double value) {
    return Locked<StoreReal>(h, i, kind, value);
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

template <typename T> int32_t LoadNum(Table& t, HVALUE h, uint16_t i, T* out) {
    const Elem* e = VariantAt(t.Get(h), i);
    if (!e) return 0;
    if (IsIntKind(e->kind)) {
        *out = FromInt<T>(e->i);
        return 1;
    }
    if (IsRealKind(e->kind)) {
        *out = FromReal<T>(e->d);
        return 1;
    }
    return 0; // text or never set
}

template <typename T> int32_t GetNumElem(HVALUE h, uint16_t i, T* out) {
    if (!out) return 0;
    return Locked<LoadNum<T>>(h, i, out);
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
    std::unique_ptr<Value> v(new (std::nothrow) Value);
    if (!v) return 0;
    std::lock_guard<TableLock> g(table().lock);
    try {
        return table().Add(std::move(v));
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

void hvAddRef(HVALUE h) {
    std::lock_guard<TableLock> g(table().lock);
    Value* v = table().Get(h);
    // A saturated count keeps the value alive for good rather than freeing it too early.
    if (v && v->refs < std::numeric_limits<uint32_t>::max()) ++v->refs;
}

void hvRelease(HVALUE h) {
    std::vector<std::unique_ptr<Value>> freed;
    {
        std::lock_guard<TableLock> g(table().lock);
        Value* v = table().Get(h);
        if (!v) return;
        // Dropping a reference that is not the last one frees nothing: no release list needed.
        if (v->refs > 1) {
            --v->refs;
            return;
        }
        table().ReleaseAll({h}, freed);
    }
    // freed values are destroyed here, after the lock
}

void hvClear(HVALUE h) {
    Editor ed;
    Value* v = ed.Get(h);
    if (!v) return;
    ed.Drop(Empty(*v));
    v->time = 0;
}

int32_t hvDim(HVALUE h, uint16_t type, uint16_t count) {
    Editor ed;
    Value* v = ed.Get(h);
    if (!v) return 0;
    if (type == HV_TYPE_VARIANT_ARRAY) {
        // A host dimensions the same value for every read: the elements it already has room for
        // are reset in place, so a repeated hvDim allocates nothing.
        if (v->kind == Kind::Variants && count <= v->elems.capacity()) {
            v->sv.clear();
            v->iv = 0;
            // Kept elements are made "never set" where they are instead of being destroyed and
            // built anew; a text keeps its storage, as the number setters let it.
            const size_t keep = std::min<size_t>(count, v->elems.size());
            for (size_t k = 0; k < keep; ++k) {
                Elem& e = v->elems[k];
                e.kind = HV_ELEM_NONE;
                e.i = 0;
                e.d = 0;
                e.s.clear();
            }
            v->elems.resize(count);
            return 1;
        }
        std::vector<Elem> elems;
        try {
            elems.resize(count);
        } catch (const std::bad_alloc&) {
            return 0;
        }
        ed.Drop(Empty(*v));
        v->kind = Kind::Variants;
        v->elems = std::move(elems);
        return 1;
    }
    if (type == HV_TYPE_VALUE_ARRAY) {
        // A value array is filled by hvAppend only; the count does not apply.
        ed.Drop(Empty(*v));
        v->kind = Kind::Values;
        return 1;
    }
    return 0;
}

int32_t hvIsArray(HVALUE h) {
    std::lock_guard<TableLock> g(table().lock);
    const Value* v = table().Get(h);
    return v && (v->kind == Kind::Variants || v->kind == Kind::Values) ? 1 : 0;
}

uint16_t hvGetCount(HVALUE h) {
    std::lock_guard<TableLock> g(table().lock);
    const Value* v = table().Get(h);
    if (!v) return 0;
    if (v->kind == Kind::Variants) return uint16_t(v->elems.size());
    if (v->kind == Kind::Values) return uint16_t(v->children.size());
    return 0;
}

int32_t hvAppend(HVALUE array, HVALUE element) {
    std::lock_guard<TableLock> g(table().lock);
    Table& t = table();
    Value* a = t.Get(array);
    Value* e = t.Get(element);
    if (!a || !e || a->kind != Kind::Values) return 0;
    if (a->children.size() >= kMaxElements) return 0;
    if (t.Reaches(element, array)) return 0;
    if (e->refs == std::numeric_limits<uint32_t>::max()) return 0;
    try {
        a->children.push_back(element);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    ++e->refs;
    return 1;
}

int32_t hvSetInt(HVALUE h, int32_t value) {
    Editor ed;
    Value* v = ed.Get(h);
    if (!v) return 0;
    ed.Drop(Empty(*v));
    v->kind = Kind::Int;
    v->iv = value;
    return 1;
}

int32_t hvGetInt(HVALUE h, int32_t* out) {
    if (!out) return 0;
    std::lock_guard<TableLock> g(table().lock);
    const Value* v = table().Get(h);
    if (!v || v->kind != Kind::Int) return 0;
    *out = v->iv;
    return 1;
}

int32_t hvGetLong(HVALUE h, int32_t* out) {
    if (!out) return 0;
    if (hvGetInt(h, out)) return 1;
    return GetNumElem<int32_t>(h, 0, out);
}

int32_t hvSetStr(HVALUE h, const char* s) {
    if (!s) return 0;
    Editor ed;
    Value* v = ed.Get(h);
    if (!v) return 0;
    std::string text;
    try {
        text = s;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    ed.Drop(Empty(*v));
    v->kind = Kind::Text;
    v->sv = std::move(text);
    return 1;
}

int32_t hvGetStr(HVALUE h, const char** out) {
    if (!out) return 0;
    std::lock_guard<TableLock> g(table().lock);
    const Value* v = table().Get(h);
    if (!v || v->kind != Kind::Text) return 0;
    *out = v->sv.c_str();
    return 1;
}

double hvNow(void) {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

int32_t hvSetTime(HVALUE h, double t) {
    if (!std::isfinite(t)) return 0;
    std::lock_guard<TableLock> g(table().lock);
    Value* v = table().Get(h);
    if (!v) return 0;
    v->time = t;
    return 1;
}

double hvGetTime(HVALUE h) {
    std::lock_guard<TableLock> g(table().lock);
    const Value* v = table().Get(h);
    return v ? v->time : 0.0;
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
    return SetIntElem(h, i, HV_ELEM_I8, v);
}
int32_t hvSetElemU8(HVALUE h, uint16_t i, uint8_t v) {
    return SetIntElem(h, i, HV_ELEM_U8, v);
}
int32_t hvSetElemI16(HVALUE h, uint16_t i, int16_t v) {
    return SetIntElem(h, i, HV_ELEM_I16, v);
}
int32_t hvSetElemU16(HVALUE h, uint16_t i, uint16_t v) {
    return SetIntElem(h, i, HV_ELEM_U16, v);
}
int32_t hvSetElemI32(HVALUE h, uint16_t i, int32_t v) {
    return SetIntElem(h, i, HV_ELEM_I32, v);
}
int32_t hvSetElemU32(HVALUE h, uint16_t i, uint32_t v) {
    return SetIntElem(h, i, HV_ELEM_U32, v);
}
int32_t hvSetElemFloat(HVALUE h, uint16_t i, float v) {
    return SetRealElem(h, i, HV_ELEM_FLOAT, v);
}
int32_t hvSetElemDouble(HVALUE h, uint16_t i, double v) {
    return SetRealElem(h, i, HV_ELEM_DOUBLE, v);
}

int32_t hvSetElemStr(HVALUE h, uint16_t i, const char* s) {
    if (!s) return 0;
    Editor ed;
    Elem* e = VariantAt(ed.Get(h), i);
    if (!e) return 0;
    try {
        e->s = s;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    e->kind = HV_ELEM_TEXT;
    e->i = 0;
    e->d = 0;
    return 1;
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

int32_t hvGetElemStr(HVALUE h, uint16_t i, const char** s) {
    if (!s) return 0;
    std::lock_guard<TableLock> g(table().lock);
    const Elem* e = VariantAt(table().Get(h), i);
    if (!e || e->kind != HV_ELEM_TEXT) return 0;
    *s = e->s.c_str();
    return 1;
}

int32_t hvGetElemType(HVALUE h, uint16_t i) {
    std::lock_guard<TableLock> g(table().lock);
    const Value* v = table().Get(h);
    if (!v) return -1;
    if (v->kind == Kind::Variants && i < v->elems.size()) return v->elems[i].kind;
    if (v->kind == Kind::Values && i < v->children.size()) return HV_ELEM_VALUE;
    return -1;
}

HVALUE hvGetElemValue(HVALUE h, uint16_t i) {
    std::lock_guard<TableLock> g(table().lock);
    const Value* v = table().Get(h);
    if (!v || v->kind != Kind::Values || i >= v->children.size()) return 0;
    const HVALUE child = v->children[i];
    Value* c = table().Get(child);
    if (!c || c->refs == std::numeric_limits<uint32_t>::max()) return 0;
    ++c->refs;
    return child;
}

} // extern "C"
