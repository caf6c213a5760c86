// The non-visual part of the MFC-like layer: strings, string arrays, pointer lists and a critical
// section, on the C++ standard library only, so the driver core and the kit can use them without Qt.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

// Puts MFC-style names and int lengths and indexes on top of std::string, std::vector, std::list
// and std::mutex. CString treats a null C string as empty text when constructing, assigning,
// joining and comparing, and its slicing calls clamp odd ranges instead of throwing. CStringArray
// holds CString copies, while CPtrList holds bare addresses and frees only its own nodes. None of
// the containers takes a lock, so callers sharing one between threads must hold a CCriticalSection
// around each use.
class CString {
  public:
    CString() = default;
    CString(const char* s) : m_s(s ? s : "") {}
    CString(const std::string& s) : m_s(s) {}
    // Copies exactly n bytes without stopping at a zero byte, so s must have n readable ones; a
    // negative n gives an empty string.
    CString(const char* s, int n) : m_s(s ? std::string(s, n > 0 ? size_t(n) : 0) : std::string()) {}

    // The pointer is into this object's buffer and holds only until the string is changed or
    // destroyed.
    operator const char*() const { return m_s.c_str(); }
    const char* c_str() const { return m_s.c_str(); }
    const std::string& str() const { return m_s; }
    std::string& str() { return m_s; }

    int GetLength() const { return int(m_s.size()); }
    bool IsEmpty() const { return m_s.empty(); }
    void Empty() { m_s.clear(); }
    char GetAt(int i) const { return (i >= 0 && size_t(i) < m_s.size()) ? m_s[size_t(i)] : '\0'; }

    int Compare(const char* o) const { return std::strcmp(m_s.c_str(), o ? o : ""); }
    int CompareNoCase(const char* o) const { return strcasecmp(m_s.c_str(), o ? o : ""); }

    CString Left(int n) const { return n <= 0 ? CString() : CString(m_s.substr(0, size_t(n))); }
    CString Right(int n) const {
        if (n <= 0) return CString();
        // Comparing sizes first keeps the unsigned subtraction from wrapping: for "abcdef",
        // Right(2) starts at 6 - 2 = 4 and gives "ef".
        return size_t(n) >= m_s.size() ? *this : CString(m_s.substr(m_s.size() - size_t(n)));
    }
    CString Mid(int first) const {
        return first <= 0 ? *this
                          : (size_t(first) >= m_s.size() ? CString() : CString(m_s.substr(size_t(first))));
    }
    CString Mid(int first, int n) const {
        // A negative start moves to 0 without shortening n, so Mid(-2, 3) of "abcdef" is "abc".
        if (first < 0) first = 0;
        // substr throws when the start is past the end, but cuts an oversized count by itself.
        if (n <= 0 || size_t(first) >= m_s.size()) return CString();
        return CString(m_s.substr(size_t(first), size_t(n)));
    }

    CString& operator=(const char* s) {
        m_s = s ? s : "";
        return *this;
    }
    CString& operator+=(const char* s) {
        m_s += s ? s : "";
        return *this;
    }
    CString& operator+=(char c) {
        m_s += c;
        return *this;
    }
    CString& operator+=(const CString& s) {
        m_s += s.m_s;
        return *this;
    }
    friend CString operator+(const CString& a, const CString& b) { return CString(a.m_s + b.m_s); }
    friend CString operator+(const CString& a, const char* b) { return CString(a.m_s + (b ? b : "")); }
    friend bool operator==(const CString& a, const char* b) { return a.m_s == (b ? b : ""); }
    friend bool operator==(const CString& a, const CString& b) { return a.m_s == b.m_s; }
    friend bool operator!=(const CString& a, const char* b) { return !(a == b); }

    // The attribute counts the hidden this as argument 1, so fmt is 2 and the values start at 3.
    void Format(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        FormatV(fmt, ap);
        va_end(ap);
    }
    void FormatV(const char* fmt, va_list ap) {
        char small[256];
        va_list cp;
        // The first vsnprintf uses up its argument list; the copy leaves ap fresh for a second
        // pass.
        va_copy(cp, ap);
        int n = std::vsnprintf(small, sizeof small, fmt, cp);
        va_end(cp);
        if (n < 0) {
            m_s.clear();
        } else if (size_t(n) < sizeof small) {
            // n excludes the terminator, so 255 characters still fit here and 256 take the branch
            // below.
            m_s.assign(small, size_t(n));
        } else {
            // One extra byte makes room for the terminator, which the last resize drops again.
            m_s.resize(size_t(n) + 1);
            std::vsnprintf(&m_s[0], size_t(n) + 1, fmt, ap);
            m_s.resize(size_t(n));
        }
    }

  private:
    std::string m_s;
};

class CStringArray {
  public:
    int GetSize() const { return int(m_a.size()); }
    int GetCount() const { return int(m_a.size()); }
    // There is no range check: i must be from 0 to GetSize() - 1.
    const CString& GetAt(int i) const { return m_a[size_t(i)]; }
    const CString& operator[](int i) const { return m_a[size_t(i)]; }
    int Add(const CString& s) {
        m_a.push_back(s);
        return int(m_a.size()) - 1;
    }
    void RemoveAll() { m_a.clear(); }

  private:
    std::vector<CString> m_a;
};

// A list of untyped pointers; the owner of the list decides who frees what the pointers point to.
typedef struct PositionTag* POSITION;

class CPtrList {
  public:
    explicit CPtrList(int /*nBlockSize*/ = 10) {}
    int GetCount() const { return int(m_l.size()); }
    bool IsEmpty() const { return m_l.empty(); }
    void AddTail(void* p) { m_l.push_back(p); }
    // Null can mean an empty list or a stored null pointer; IsEmpty tells them apart.
    void* GetHead() const { return m_l.empty() ? nullptr : m_l.front(); }
    void* RemoveHead() {
        if (m_l.empty()) return nullptr;
        void* p = m_l.front();
        m_l.pop_front();
        return p;
    }
    void RemoveAll() { m_l.clear(); }
    // Takes out only the first match, so a pointer added twice stays in once.
    bool Remove(void* p) {
        for (auto it = m_l.begin(); it != m_l.end(); ++it)
            if (*it == p) {
                m_l.erase(it);
                return true;
            }
        return false;
    }
    // Index-based access keeps iteration simple and safe for the few small lists this layer needs.
    void* GetAt(int i) const {
        // Walks from the head, so cost grows with i; a negative or too large i ends in null.
        int k = 0;
        for (void* p : m_l)
            if (k++ == i) return p;
        return nullptr;
    }
    std::list<void*>::const_iterator begin() const { return m_l.begin(); }
    std::list<void*>::const_iterator end() const { return m_l.end(); }

  private:
    std::list<void*> m_l;
};

// std::mutex is not recursive: a thread that already holds this must not lock it again, unlike
// with a Windows critical section.
class CCriticalSection {
  public:
    void Lock() { m_m.lock(); }
    void Unlock() { m_m.unlock(); }
    // BasicLockable, so std::lock_guard works on it.
    void lock() { m_m.lock(); }
    void unlock() { m_m.unlock(); }

  private:
    std::mutex m_m;
};
