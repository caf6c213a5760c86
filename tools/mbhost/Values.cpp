#include "Values.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace mbhost {

namespace {

std::string IntText(int64_t v, bool hex, int width) {
    char b[32];
    if (hex)
        std::snprintf(b, sizeof b, "0x%0*" PRIX64, width,
                      static_cast<uint64_t>(static_cast<uint64_t>(v) &
                                            (width >= 16 ? ~0ull : (1ull << (4 * width)) - 1)));
    else
        std::snprintf(b, sizeof b, "%" PRId64, v);
    return b;
}

std::string RealText(double v, int digits) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*g", digits, v);
    return b;
}

Shown Integer(int64_t v, bool hex, int width) {
    Shown s;
    s.present = true;
    s.text = IntText(v, hex, width);
    s.json = v;
    return s;
}

Shown Real(double v, int digits) {
    Shown s;
    s.present = true;
    s.text = RealText(v, digits);
    s.json = std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(s.text);
    return s;
}

Shown Text(const char* p) {
    Shown s;
    s.present = true;
    s.text = p ? p : "";
    s.json = s.text;
    return s;
}

// By the element's own kind, when the function does not say (or its getter fails).
Shown ByKind(const ValueApi& api, HVALUE h, uint16_t i, bool hex) {
    switch (api.GetElemType(h, i)) {
    case HV_ELEM_I8:
    case HV_ELEM_I16:
    case HV_ELEM_I32: {
        int32_t v;
        if (api.GetElemI32(h, i, &v)) return Integer(v, hex, 8);
        break;
    }
    case HV_ELEM_U8:
    case HV_ELEM_U16:
    case HV_ELEM_U32: {
        uint32_t v;
        if (api.GetElemU32(h, i, &v)) return Integer(v, hex, 8);
        break;
    }
    case HV_ELEM_FLOAT: {
        float v;
        if (api.GetElemFloat(h, i, &v)) return Real(v, 9);
        break;
    }
    case HV_ELEM_DOUBLE: {
        double v;
        if (api.GetElemDouble(h, i, &v)) return Real(v, 17);
        break;
    }
    case HV_ELEM_TEXT: {
        const char* p = nullptr;
        if (api.GetElemStr(h, i, &p)) return Text(p);
        break;
    }
    default:
        break;
    }
    Shown none;
    none.text = "-";
    none.json = nullptr;
    return none;
}

} // namespace

bool ParseInteger(const std::string& t, int64_t lo, int64_t hi, int64_t& out, std::string& why) {
    errno = 0;
    char* end = nullptr;
    const bool negative = !t.empty() && t[0] == '-';
    // Decimal, whatever zeros lead (a register map's "0100" is a hundred), or hexadecimal with 0x.
    const size_t digits = negative ? 1 : 0;
    const bool hex =
        t.size() > digits + 2 && t[digits] == '0' && (t[digits + 1] == 'x' || t[digits + 1] == 'X');
    const int base = hex ? 16 : 10;
    int64_t v = 0;
    if (negative) {
        v = std::strtoll(t.c_str(), &end, base);
    } else {
        const unsigned long long u = std::strtoull(t.c_str(), &end, base);
        if (u > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) errno = ERANGE;
        v = static_cast<int64_t>(u);
    }
    if (t.empty() || end == t.c_str() || *end != '\0') {
        why = "'" + t + "' is not an integer";
        return false;
    }
    if (errno == ERANGE || v < lo || v > hi) {
        why = "'" + t + "' is out of range " + std::to_string(lo) + " to " + std::to_string(hi);
        return false;
    }
    out = v;
    return true;
}

Shown ShowElement(const ValueApi& api, HVALUE h, uint16_t i, int type, bool hex) {
    switch (type) {
    case kBit:
    case kPackedBits: {
        double d;
        if (api.GetElemDouble(h, i, &d)) return Integer(d != 0 ? 1 : 0, false, 1);
        break;
    }
    case kChar:
    case kInt8: {
        int8_t v;
        if (api.GetElemI8(h, i, &v)) return Integer(v, hex, 2);
        break;
    }
    case kByte: {
        uint8_t v;
        if (api.GetElemU8(h, i, &v)) return Integer(v, hex, 2);
        break;
    }
    case kInt16: {
        int16_t v;
        if (api.GetElemI16(h, i, &v)) return Integer(v, hex, 4);
        break;
    }
    case kWord: {
        uint16_t v;
        if (api.GetElemU16(h, i, &v)) return Integer(v, hex, 4);
        break;
    }
    case kInt32: {
        int32_t v;
        if (api.GetElemI32(h, i, &v)) return Integer(v, hex, 8);
        break;
    }
    case kDword: {
        uint32_t v;
        if (api.GetElemU32(h, i, &v)) return Integer(v, hex, 8);
        break;
    }
    case kFloat: {
        float v;
        if (api.GetElemFloat(h, i, &v)) return Real(v, 9);
        break;
    }
    case kDouble: {
        double v;
        if (api.GetElemDouble(h, i, &v)) return Real(v, 17);
        break;
    }
    case kString: {
        const char* p = nullptr;
        if (api.GetElemStr(h, i, &p)) return Text(p);
        break;
    }
    case kBcd: {
        // 2 and 4-byte BCD arrive as unsigned integers, 8-byte BCD as a double holding an integer.
        if (api.GetElemType(h, i) == HV_ELEM_DOUBLE) {
            double d;
            if (api.GetElemDouble(h, i, &d)) return Integer(static_cast<int64_t>(d), false, 16);
        }
        uint32_t v;
        if (api.GetElemU32(h, i, &v)) return Integer(v, false, 8);
        break;
    }
    default:
        break;
    }
    return ByKind(api, h, i, hex);
}

std::string StoreElement(const ValueApi& api, HVALUE h, uint16_t i, int type, unsigned size,
                         const std::string& t) {
    std::string why;
    int64_t v = 0;
    int32_t ok = 0;
    switch (type) {
    case kBit:
    case kPackedBits: {
        if (t == "1" || t == "on" || t == "true" || t == "ON" || t == "TRUE")
            v = 1;
        else if (t == "0" || t == "off" || t == "false" || t == "OFF" || t == "FALSE")
            v = 0;
        else
            return "'" + t + "' is not a bit (0, 1, on, off, true, false)";
        ok = api.SetElemU16(h, i, static_cast<uint16_t>(v));
        break;
    }
    case kChar:
    case kInt8:
        if (!ParseInteger(t, -128, 127, v, why)) return why;
        ok = api.SetElemI8(h, i, static_cast<int8_t>(v));
        break;
    case kByte:
        if (!ParseInteger(t, 0, 255, v, why)) return why;
        ok = api.SetElemU8(h, i, static_cast<uint8_t>(v));
        break;
    case kInt16:
        if (!ParseInteger(t, -32768, 32767, v, why)) return why;
        ok = api.SetElemI16(h, i, static_cast<int16_t>(v));
        break;
    case kWord:
        if (!ParseInteger(t, 0, 65535, v, why)) return why;
        ok = api.SetElemU16(h, i, static_cast<uint16_t>(v));
        break;
    case kInt32:
        if (!ParseInteger(t, INT32_MIN, INT32_MAX, v, why)) return why;
        ok = api.SetElemI32(h, i, static_cast<int32_t>(v));
        break;
    case kDword:
        if (!ParseInteger(t, 0, UINT32_MAX, v, why)) return why;
        ok = api.SetElemU32(h, i, static_cast<uint32_t>(v));
        break;
    case kFloat:
    case kDouble: {
        char* end = nullptr;
        errno = 0;
        const double d = std::strtod(t.c_str(), &end);
        if (t.empty() || *end != '\0' || !std::isfinite(d)) return "'" + t + "' is not a finite number";
        if (type == kFloat && std::fabs(d) > std::numeric_limits<float>::max())
            return "'" + t + "' does not fit a float";
        ok = type == kFloat ? api.SetElemFloat(h, i, static_cast<float>(d)) : api.SetElemDouble(h, i, d);
        break;
    }
    case kString:
        // The driver would cut a longer text without a word: say so before anything is sent.
        if (size && t.size() > size)
            return "'" + t + "' is longer than the " + std::to_string(size) +
                   " bytes of the function's strings";
        ok = api.SetElemStr(h, i, t.c_str());
        break;
    case kBcd: {
        // The driver sends 0 for a number with more digits than the field holds: refuse it here.
        const int64_t max = size == 2 ? 9999 : size == 4 ? 99999999 : -1;
        if (max < 0)
            return "BCD writes need a size of 2 or 4 bytes (the function has " + std::to_string(size) + ")";
        if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos)
            return "'" + t + "' is not a decimal number for BCD";
        if (!ParseInteger(t, 0, max, v, why)) return why;
        ok = size == 2 ? api.SetElemU16(h, i, static_cast<uint16_t>(v))
                       : api.SetElemU32(h, i, static_cast<uint32_t>(v));
        break;
    }
    default:
        return "the function's data type " + std::to_string(type) + " cannot be written";
    }
    return ok ? std::string() : std::string("the value library refused the element");
}

std::string FormatTime(const ValueApi& api, double t) {
    if (!(t > 0) || t >= 4294967296.0) return "";
    HVTIME ht;
    ht.dwSeconds = static_cast<uint32_t>(t);
    ht.wMilliseconds = static_cast<uint16_t>((t - ht.dwSeconds) * 1000.0);
    if (ht.wMilliseconds > 999) ht.wMilliseconds = 999;
    HVTIMEFIELDS f{};
    api.TimeToFields(&ht, &f);
    char b[40];
    std::snprintf(b, sizeof b, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", f.wYear, f.byMonth, f.byDay, f.byHour,
                  f.byMinute, f.bySecond, static_cast<unsigned>(f.wMilliseconds));
    return b;
}

std::string CsvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

} // namespace mbhost
