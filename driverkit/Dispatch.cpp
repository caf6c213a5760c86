// Tag requests: conversion of older request records, routing by operation code, and the frame's
// own special tags (events, interface query, configuration write, online state).
#include "DriverHost.h"

#include <cstring>
#include <mutex>

namespace {

uint16_t Read16(const uint8_t* p, size_t at) {
    uint16_t v;
    std::memcpy(&v, p + at, sizeof v);
    return v;
}
uint32_t Read32(const uint8_t* p, size_t at) {
    uint32_t v;
    std::memcpy(&v, p + at, sizeof v);
    return v;
}

// Offsets of the fields that differ between the two packings of older records.
struct OldLayout {
    size_t dwAttr1, dwAttr2, byAttr1, byAttr2, hValue, hMessage;
};
constexpr OldLayout kAligned = {20, 24, 28, 29, 32, 36};
constexpr OldLayout kPacked = {18, 22, 26, 27, 28, 32};

bool AttributesZero(const uint8_t* p, const OldLayout& l) {
    return Read32(p, l.dwAttr1) == 0 && Read32(p, l.dwAttr2) == 0 && p[l.byAttr1] == 0 && p[l.byAttr2] == 0;
}

bool IsSingle(const DRV_IO_REQUEST* req, uint16_t op) {
    return req->wOperation == op && req->wSize == 1 && req->wCount == 1 && req->wOffset == 0;
}

// Releases the scratch message value of one drvIO call on every path.
struct ScratchValue {
    HVALUE h = 0;
    ~ScratchValue() {
        if (h) hvRelease(h);
    }
};

} // namespace

// Bytes read per layout, so that nothing past the caller's record is touched:
//   aligned, version 2 or more: 40 (hMessage at 36..39)   aligned, version 0 or 1: 36 (hValue at 32..35)
//   packed,  version 2 or more: 36 (hMessage at 32..35)   packed,  version 0 or 1: 32 (hValue at 28..31)
// Telling the packing apart reads only bytes 18..29, inside the shortest of them.
bool ConvertOldIORequest(const DRV_IO_REQUEST* pOld, DRV_IO_REQUEST& out) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pOld);
    const uint16_t wVersion = Read16(p, 0);
    const uint16_t wOperation = Read16(p, 2);

    const OldLayout* layout;
    if (wOperation & 0x20)
        layout = &kPacked;
    else if (AttributesZero(p, kAligned))
        layout = &kAligned;
    else if (AttributesZero(p, kPacked))
        layout = &kPacked;
    else
        return false;

    std::memset(&out, 0, sizeof out);
    out.wVersion = DRV_IO_REQUEST_VERSION;
    out.wOperation = wOperation;
    out.wCount = Read16(p, 4);
    out.wOffset = Read16(p, 6);
    out.wSize = Read16(p, 8);
    out.N1 = Read16(p, 10);
    out.N2 = Read16(p, 12);
    out.N3 = Read16(p, 14);
    out.N4 = Read16(p, 16);

    const bool bPacked = layout == &kPacked;
    if (bPacked) {
        out.dwAttr1 = Read32(p, layout->dwAttr1);
        out.dwAttr2 = Read32(p, layout->dwAttr2);
        out.byAttr1 = p[layout->byAttr1];
        out.byAttr2 = p[layout->byAttr2];
    }
    out.hValue = Read32(p, layout->hValue);
    if (wVersion >= 2) out.hMessage = Read32(p, layout->hMessage);
    // Packed hosts asked for a whole block with the single-read code.
    if (bPacked && out.wOperation == DRV_OP_READ && out.wSize > 1) out.wOperation = DRV_OP_BLOCK_READ;
    return true;
}

int16_t DriverIORequest(CDriverHost* host, DRV_IO_REQUEST* pRequest, HVALUE hData) {
    if (!host || !pRequest || !hData) return -1;
    DRV_IO_REQUEST* record = pRequest;
    DRV_IO_REQUEST request;
    ScratchValue scratch;
    if (Read16(reinterpret_cast<const uint8_t*>(pRequest), 0) != DRV_IO_REQUEST_VERSION) {
        if (!ConvertOldIORequest(pRequest, request)) return -1;
        if (!request.hMessage) {
            scratch.h = hvCreate();
            if (!scratch.h) return -1;
            request.hMessage = scratch.h;
        }
        record = &request;
    }
    // Every request takes the turn, the special tags too: the online switch and the configuration
    // write replace the link and the layer that a transaction uses.
    CHostTurnScope turn(host->Turn(), CHostTurnScope::TURN);
    if (!turn.Held()) {
        LogStoppedBeforeSent();
        return -1;
    }
    return SUCCEEDED(host->DispatchRequest(record, hData)) ? 1 : -1;
}

HRESULT CDriverHost::DispatchRequest(DRV_IO_REQUEST* req, HVALUE hData) {
    if (!req) return E_POINTER;
    if (req->N1 != DRV_SPECIAL_N1) {
        switch (req->wOperation) {
        case DRV_OP_READ:
            return IOOpRead(req, hData);
        case DRV_OP_WRITE:
            return IOOpWrite(req, hData);
        case DRV_OP_BLOCK_READ:
            return IOOpBlockRead(req, hData);
        case DRV_OP_BLOCK_WRITE:
            return IOOpBlockWrite(req, hData);
        case DRV_OP_READ25:
            return IOOpRead25(req, hData);
        case DRV_OP_WRITE26:
            return IOOpWrite26(req, hData);
        case DRV_OP_WRITE_EX38:
            return IOOpWriteEx38(req, hData);
        case DRV_OP_WRITE_EX58:
            return IOOpWriteEx58(req, hData);
        default:
            return E_NOTIMPL;
        }
    }
    if (req->N2 != 0) return E_NOTIMPL;

    const int16_t n3 = int16_t(req->N3);
    if (n3 == 0) return KitOperation(req->N4, req, hData);
    if (n3 >= 2 && n3 <= 5) {
        if (!m_pIOInterface) return E_NOTIMPL;
        switch (req->wOperation) {
        case DRV_OP_READ:
        case DRV_OP_BLOCK_READ:
        case DRV_OP_READ25:
            return m_pIOInterface->ReadItem(req->N3, req->N4, req, hData);
        case DRV_OP_WRITE:
        case DRV_OP_BLOCK_WRITE:
        case DRV_OP_WRITE26:
            return m_pIOInterface->WriteItem(req->N3, req->N4, req, hData);
        default:
            return E_FAIL;
        }
    }
    return E_NOTIMPL;
}

HRESULT CDriverHost::KitOperation(uint16_t n4, DRV_IO_REQUEST* req, HVALUE hData) {
    if (!req) return E_POINTER;
    switch (n4) {
    case DRV_KIT_EVENTS: {
        if (req->wOperation != DRV_OP_BLOCK_READ || req->wSize != 4 || req->wCount != 4 || req->wOffset != 0)
            return E_FAIL;
        hvDim(hData, HV_TYPE_VALUE_ARRAY, 0);
        std::lock_guard<CCriticalSection> guard(m_Lock);
        while (!m_EventList.IsEmpty()) {
            const HVALUE h = HVALUE(reinterpret_cast<uintptr_t>(m_EventList.GetHead()));
            // An event the host's value did not take stays queued, with all newer ones, for the
            // next read: a bad value handle must not silently empty the queue.
            if (!hvAppend(hData, h)) return E_FAIL;
            m_EventList.RemoveHead();
            hvRelease(h);
        }
        return S_OK;
    }
    case DRV_KIT_INTERFACE:
        if (!IsSingle(req, DRV_OP_READ)) return E_FAIL;
        // The value is the answer; one that cannot be set is a failed read, not an empty answer.
        if (!hvSetInt(req->hValue, 0)) return E_FAIL;
        if (m_pIOInterface) m_pIOInterface->ReadItem(0, 2, req, req->hValue);
        return S_OK;
    case DRV_KIT_CONFIG: {
        CString message;
        HRESULT hr = WriteConfiguration(req, message);
        if (req->wVersion >= 2 && req->hMessage) hvSetStr(req->hMessage, message);
        return hr;
    }
    case DRV_KIT_ONLINE:
        if (IsSingle(req, DRV_OP_READ)) return hvSetInt(req->hValue, m_pIOInterface ? 1 : 0) ? S_OK : E_FAIL;
        if (IsSingle(req, DRV_OP_WRITE)) {
            int32_t v = 0;
            if (!hvGetInt(req->hValue, &v)) return E_FAIL;
            if (v != 0) {
                if (!m_pIOInterface) {
                    StartIO(true);
                    if (!m_pIOInterface) return E_FAIL;
                }
            } else if (m_pIOInterface) {
                StopIO();
            }
            return S_OK;
        }
        return E_FAIL;
    default:
        return E_NOTIMPL;
    }
}

HRESULT CDriverHost::WriteConfiguration(DRV_IO_REQUEST* req, CString& message) {
    if (req->wOperation != DRV_OP_WRITE && req->wOperation != DRV_OP_BLOCK_WRITE) {
        message = "Unsupported tag operation";
        return E_FAIL;
    }
    if (req->wCount != req->wSize || req->wOffset != 0) {
        message = "Block element write not supported";
        return E_FAIL;
    }
    // The link was built from the settings; they change only while there is none.
    if (m_pIOInterface) {
        message = "Cannot set configuration parameters while the driver is ONLINE";
        return E_FAIL;
    }

    // The status properties may read and set the bag meanwhile.
    std::lock_guard<std::mutex> guard(m_ConfigLock);
    // The new settings are made aside and checked whole, with the rules of a start, and what they
    // need (a new layer, a new table) is built before anything changes: a write answers 1 only when
    // all of it takes effect, and the host works on as before when it answers -1.
    CConfigData candidate(m_Config);
    CStringArray names;
    if (!candidate.PutBulk(req->hValue, message, names)) return E_FAIL;
    if (FAILED(PrepareConfiguration(candidate, names, message))) {
        Log(logDriver, "Configuration write refused: %s", message.c_str());
        return E_FAIL;
    }
    m_Config = std::move(candidate);
    bool bLogKey = false;
    for (int i = 0; i < names.GetSize(); ++i) {
        CString name = names[i];
        IOOnParameterModified(name);
        if (names[i].CompareNoCase("IO.Log.Enable") == 0 || names[i].CompareNoCase("IO.Log.Filename") == 0)
            bLogKey = true;
    }
    EndConfiguration();
    if (bLogKey) ApplyLogSettings();
    return S_OK;
}
