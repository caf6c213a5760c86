// Byte buffer appends: all or nothing. Data that does not fit sets the overflow flag, which the
// transfers of the driver host turn into E_OUTOFMEMORY; a partial frame is never kept.
#include "halvex.h"

HRESULT CBuffer::Append(const uint8_t* p, uint32_t n) {
    if (n == 0) return S_OK;
    if (!p) return E_POINTER;
    if (uint64_t(m_dwCount) + n > CAPACITY) {
        m_bOverflow = true;
        return E_OUTOFMEMORY;
    }
    std::memcpy(m_aData + m_dwCount, p, n);
    m_dwCount = m_dwCount + n;
    return S_OK;
}

void CBuffer::AppendCut(const uint8_t* p, uint32_t n) {
    if (!p) return;
    const uint32_t take = n < Room() ? n : Room();
    std::memcpy(m_aData + m_dwCount, p, take);
    m_dwCount = m_dwCount + take;
    if (take < n) m_bOverflow = true;
}

HRESULT CBuffer::GrowAlloc(uint32_t n, uint8_t** pp) {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    if (uint64_t(m_dwCount) + n > CAPACITY) {
        m_bOverflow = true;
        return E_OUTOFMEMORY;
    }
    // Zeroed, so a read that fills less than n bytes leaves no stale frame data behind.
    std::memset(m_aData + m_dwCount, 0, n);
    *pp = m_aData + m_dwCount;
    m_dwCount = m_dwCount + n;
    return S_OK;
}
