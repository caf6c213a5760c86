// Byte buffer appends: all or nothing. Data that does not fit sets the overflow flag, which the
// transfers of the driver host turn into E_OUTOFMEMORY; a partial frame is never kept.
#include "halvex.h"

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
    uint8_t* to = Extend(n);
    if (!to) return E_OUTOFMEMORY;
    // Zeroed, so a read that fills less than n bytes leaves no stale frame data behind.
    std::memset(to, 0, n);
    *pp = to;
    return S_OK;
}
