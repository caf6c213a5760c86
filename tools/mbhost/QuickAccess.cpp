#include "QuickAccess.h"

#include <algorithm>
#include <stdexcept>

namespace mbhost {

namespace {

struct Kind {
    const char* names[4];
    uint8_t readCode, writeCode;
    bool bits;
};

// Coils are written with function 15 (any count), holding registers with 16; --single asks for 5
// and 6, which some devices take instead.
const Kind kKinds[] = {
    {{"0", "coils", "coil", nullptr}, 1, 15, true},
    {{"1", "discrete", "di", "inputs"}, 2, 0, true},
    {{"3", "input", "ir", nullptr}, 4, 0, false},
    {{"4", "holding", "hr", nullptr}, 3, 16, false},
};

unsigned DefaultSize(unsigned type) {
    switch (type) {
    case kInt32:
    case kDword:
    case kFloat:
        return 4;
    case kDouble:
        return 8;
    case kChar:
    case kByte:
    case kInt8:
    case kBit:
        return 1;
    default:
        return 2; // int16, word, bcd of 4 digits, a string of 2 characters
    }
}

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t p = text.find(sep, start);
        parts.push_back(text.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return parts;
        start = p + 1;
    }
}

bool AllDigits(const std::string& s) {
    return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos;
}

// mbpoll's type names beside the driver's own: "int" is its 32-bit integer, "hex" a word shown in
// hexadecimal.
struct Alias {
    const char* name;
    unsigned type;
    bool hex;
};
const Alias kAliases[] = {{"int", kInt32, false}, {"hex", kWord, true}};

} // namespace

QuickTable ParseTableOption(const std::string& text, const QuickOrders& orders) {
    const std::vector<std::string> parts = Split(text, ':');
    const Kind* kind = nullptr;
    for (const Kind& k : kKinds)
        for (const char* n : k.names)
            if (n && parts[0] == n) kind = &k;
    if (!kind) {
        std::string why = "-t takes the table: 0 (coils), 1 (discrete inputs), 3 (input registers) or 4 "
                          "(holding registers), optionally with :TYPE[:SIZE]; got '" +
                          text + "'";
        if (AllDigits(parts[0])) why += ". The byte time-out is --timeout MS (it was -t before)";
        throw std::runtime_error(why);
    }
    if (parts.size() > 3) throw std::runtime_error("-t takes KIND[:TYPE[:SIZE]], got '" + text + "'");
    QuickTable q;
    FunctionDef& d = q.def;
    d.id = kQuickFunction;
    d.readCode = kind->readCode;
    d.writeCode = kind->writeCode;
    d.type = kind->bits ? uint8_t(kBit) : uint8_t(kWord);
    if (parts.size() > 1) {
        int type = functext::DataTypeCode(parts[1].c_str());
        for (const Alias& a : kAliases)
            if (parts[1] == a.name) type = int(a.type), q.hex = a.hex;
        if (type < 0) {
            std::string names;
            for (const char* n : functext::kDataTypeNames)
                names += std::string(names.empty() ? "" : ", ") + n;
            for (const Alias& a : kAliases)
                names += std::string(", ") + a.name + " (" + functext::kDataTypeNames[a.type] +
                         (a.hex ? " in hexadecimal" : "") + ")";
            throw std::runtime_error("unknown data type '" + parts[1] + "' in -t (" + names + ")");
        }
        if (kind->bits != (type == kBit))
            throw std::runtime_error(
                std::string("-t ") + parts[0] + ": " +
                (kind->bits ? "coils and discrete inputs are bits"
                            : "registers hold no single bits (the type bit is for -t 0 and 1)"));
        d.type = uint8_t(type);
    }
    d.size = uint8_t(DefaultSize(d.type));
    q.sizeGiven = d.type != kString && d.type != kBcd;
    if (parts.size() > 2) {
        if (!AllDigits(parts[2]) || std::stoul(parts[2]) < 1 || std::stoul(parts[2]) > 250)
            throw std::runtime_error("bad size '" + parts[2] + "' in -t (1 to 250 bytes)");
        if (d.type != kString && d.type != kBcd)
            throw std::runtime_error(std::string("-t: only string and bcd take a size; ") +
                                     functext::kDataTypeNames[d.type] + " has " + std::to_string(d.size) +
                                     " bytes");
        d.size = uint8_t(std::stoul(parts[2]));
        q.sizeGiven = true;
    }
    if (d.type == kBcd && d.size != 2 && d.size != 4)
        throw std::runtime_error("-t: a bcd number has 2 or 4 bytes");
    d.byteOrder = orders.swapBytes ? 1 : 0;
    d.wordOrder = orders.swapWords ? 1 : 0;
    d.dwordOrder = orders.swapDwords ? 1 : 0;
    d.frameOrder = orders.reverseFrame ? 1 : 0;
    return q;
}

void UseSingleWrite(FunctionDef& d) {
    if (d.writeCode == 15) {
        d.writeCode = 5;
        return;
    }
    if (d.writeCode != 16) throw std::runtime_error("--single writes coils and holding registers only");
    // Function 6 carries one register: two bytes, no more.
    if (d.type != kInt16 && d.type != kWord && !(d.type == kBcd && d.size == 2) &&
        !(d.type == kString && d.size <= 2))
        throw std::runtime_error(std::string("--single writes one register (function 6): ") +
                                 functext::kDataTypeNames[d.type] + " of " + std::to_string(d.size) +
                                 " bytes needs function 16; give a 16-bit type (word, int16, hex, bcd:2)");
    d.writeCode = 6;
}

std::string TableName(const FunctionDef& d) {
    switch (d.readCode) {
    case 1:
        return "coils";
    case 2:
        return "discrete inputs";
    case 4:
        return "input registers";
    default:
        return "holding registers";
    }
}

std::vector<unsigned> ParseSlaveList(const std::string& text) {
    std::vector<unsigned> out;
    for (const std::string& item : Split(text, ',')) {
        const std::vector<std::string> range = Split(item, '-');
        auto number = [&](const std::string& n) {
            if (!AllDigits(n) || std::stoul(n) > 255)
                throw std::runtime_error("bad slave '" + item + "' in -a (0 to 255, e.g. 1,2,5-7)");
            return unsigned(std::stoul(n));
        };
        if (range.size() > 2) throw std::runtime_error("bad slave range '" + item + "' in -a");
        const unsigned lo = number(range[0]), hi = range.size() == 2 ? number(range[1]) : lo;
        if (hi < lo) throw std::runtime_error("bad slave range '" + item + "' in -a (low-high)");
        for (unsigned id = lo; id <= hi; ++id)
            if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    return out;
}

} // namespace mbhost
