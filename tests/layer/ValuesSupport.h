// Shared pieces of the value encoding and decoding tests: a minimal concrete layer, value handles
// that release themselves, typed element descriptions and log capture.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ScriptedLink.h"
#include "TestSupport.h"
#include "layer/ByteOrderValues.h"
#include "layer/ModbusLayer.h"

// The framing parts are not under test here.
class ValuesLayer : public CModbusLayer {
  public:
    explicit ValuesLayer(CDriverHost* host) : CModbusLayer(FALSE, host) {}
    AnswerStep DecodeFrame(const CBuffer&, const AnswerBytes&, CBuffer&) override {
        return Finish(Reception::Refused, 0);
    }
    int GetMaxFncDataSize(uint8_t) override { return 252; }
};

// A typed element to store in, or expect from, a value handle.
struct Elem {
    int kind; // HV_ELEM_*
    double num;
    std::string text;
};
inline Elem I8(int v) {
    return {HV_ELEM_I8, double(v), {}};
}
inline Elem U8(unsigned v) {
    return {HV_ELEM_U8, double(v), {}};
}
inline Elem I16(int v) {
    return {HV_ELEM_I16, double(v), {}};
}
inline Elem U16(unsigned v) {
    return {HV_ELEM_U16, double(v), {}};
}
inline Elem I32(int32_t v) {
    return {HV_ELEM_I32, double(v), {}};
}
inline Elem U32(uint32_t v) {
    return {HV_ELEM_U32, double(v), {}};
}
inline Elem F32(float v) {
    return {HV_ELEM_FLOAT, double(v), {}};
}
inline Elem F64(double v) {
    return {HV_ELEM_DOUBLE, v, {}};
}
inline Elem Str(const std::string& s) {
    return {HV_ELEM_TEXT, 0, s};
}
inline Elem Unset() {
    return {HV_ELEM_NONE, 0, {}};
}

inline void SetElem(HVALUE h, uint16_t i, const Elem& e) {
    switch (e.kind) {
    case HV_ELEM_I8:
        ASSERT_TRUE(hvSetElemI8(h, i, int8_t(e.num)));
        break;
    case HV_ELEM_U8:
        ASSERT_TRUE(hvSetElemU8(h, i, uint8_t(e.num)));
        break;
    case HV_ELEM_I16:
        ASSERT_TRUE(hvSetElemI16(h, i, int16_t(e.num)));
        break;
    case HV_ELEM_U16:
        ASSERT_TRUE(hvSetElemU16(h, i, uint16_t(e.num)));
        break;
    case HV_ELEM_I32:
        ASSERT_TRUE(hvSetElemI32(h, i, int32_t(e.num)));
        break;
    case HV_ELEM_U32:
        ASSERT_TRUE(hvSetElemU32(h, i, uint32_t(e.num)));
        break;
    case HV_ELEM_FLOAT:
        ASSERT_TRUE(hvSetElemFloat(h, i, float(e.num)));
        break;
    case HV_ELEM_DOUBLE:
        ASSERT_TRUE(hvSetElemDouble(h, i, e.num));
        break;
    case HV_ELEM_TEXT:
        ASSERT_TRUE(hvSetElemStr(h, i, e.text.c_str()));
        break;
    default:
        break; // left unset
    }
}

// The element as stored: its kind and its value as a double (or its text).
inline Elem GetElem(HVALUE h, uint16_t i) {
    Elem e{hvGetElemType(h, i), 0, {}};
    switch (e.kind) {
    case HV_ELEM_TEXT: {
        const char* s = nullptr;
        if (hvGetElemStr(h, i, &s) && s) e.text = s;
        break;
    }
    case HV_ELEM_I8:
    case HV_ELEM_I16:
    case HV_ELEM_I32: {
        int32_t v = 0;
        hvGetElemI32(h, i, &v);
        e.num = v;
        break;
    }
    case HV_ELEM_U8:
    case HV_ELEM_U16:
    case HV_ELEM_U32: {
        uint32_t v = 0;
        hvGetElemU32(h, i, &v);
        e.num = v;
        break;
    }
    case HV_ELEM_FLOAT: {
        float v = 0;
        hvGetElemFloat(h, i, &v);
        e.num = v;
        break;
    }
    case HV_ELEM_DOUBLE:
        hvGetElemDouble(h, i, &e.num);
        break;
    default:
        break;
    }
    return e;
}

inline bool operator==(const Elem& a, const Elem& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == HV_ELEM_TEXT) return a.text == b.text;
    return a.num == b.num || (std::isnan(a.num) && std::isnan(b.num));
}
inline std::ostream& operator<<(std::ostream& os, const Elem& e) {
    os << "{kind " << e.kind << ", ";
    if (e.kind == HV_ELEM_TEXT) return os << '"' << e.text << "\"}";
    return os << e.num << '}';
}

// Orders of a request, as the three flags of a function definition.
struct Orders {
    uint32_t byteOrder, wordOrder, dwordOrder;
};
inline std::ostream& operator<<(std::ostream& os, const Orders& o) {
    return os << "B" << o.byteOrder << "W" << o.wordOrder << "D" << o.dwordOrder;
}
inline const std::vector<Orders>& AllOrders() {
    static const std::vector<Orders> all = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0},
                                            {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};
    return all;
}

inline CModbusFunction Request(uint8_t type, uint8_t size, uint16_t count, Orders o = {0, 0, 0}) {
    CModbusFunction f{};
    f.wFunction = 1;
    f.byCpu = 1;
    f.byReadCode = 3;
    f.byWriteCode = 16;
    f.byDataType = type;
    f.byDataTypeSize = size;
    f.wCount = count;
    f.ByteOrder = o.byteOrder;
    f.WordOrder = o.wordOrder;
    f.DWordOrder = o.dwordOrder;
    return f;
}

inline std::vector<uint8_t> Content(const CBuffer& b) {
    return std::vector<uint8_t>(b.Data(), b.Data() + b.m_dwCount);
}
inline void Fill(CBuffer& b, const std::vector<uint8_t>& bytes) {
    b.Clear();
    for (uint8_t x : bytes)
        b.Append(x);
}

// Lines logged while the guard lives; the capture always ends, even when an assertion fails.
class LogLines {
  public:
    LogLines() { LogCaptureBegin(); }
    ~LogLines() {
        if (!m_done) LogCaptureEnd();
    }
    std::vector<std::string> Take() {
        m_done = true;
        std::vector<std::string> lines = LogCaptureEnd();
        // A trailing line feed of a format is not part of the line.
        for (std::string& l : lines)
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                l.pop_back();
        return lines;
    }

  private:
    bool m_done = false;
};

// A layer over a scripted host, and a fresh frame.
class ValuesTest : public ::testing::Test {
  protected:
    ScriptHost host;
    ValuesLayer layer{&host};
    CBuffer frame;
};
