#include "FunctionTable.h"

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace mbhost {

namespace {

std::vector<std::string> Tokens(const std::string& text) {
    std::vector<std::string> t;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        size_t start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        if (i > start) t.push_back(text.substr(start, i - start));
    }
    return t;
}

// The leading decimal number of a token, 0 when it does not start with one.
long Leading(const std::string& s) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    return end == s.c_str() ? 0 : v;
}

} // namespace

FunctionMap ParseFunctionTable(const std::string& text) {
    const std::vector<std::string> tok = Tokens(text);
    size_t i = 0;
    auto next = [&](const char* what) -> const std::string& {
        if (i >= tok.size())
            throw std::runtime_error(std::string("the text ends where ") + what + " should follow");
        return tok[i++];
    };
    if (tok.empty() || tok[0] != "[Functions]")
        throw std::runtime_error("it does not start with [Functions]");
    ++i;
    FunctionMap result;
    for (;;) {
        if (i >= tok.size()) throw std::runtime_error("'[End]' is missing");
        const std::string& head = tok[i++];
        if (head == "[End]") break;
        if (head != "Function:") throw std::runtime_error("'Function:' expected, found '" + head + "'");
        FunctionDef f;
        long id = Leading(next("a function number"));
        auto field = [&](const char* key, bool code) -> unsigned {
            const std::string& k = next(key);
            if (k != key) throw std::runtime_error(std::string("'") + key + "' expected, found '" + k + "'");
            // A text that ends right after the last keyword still counts, with 0 (as the driver does).
            if (i >= tok.size() && std::string(key) == "DWordOrder:") return 0;
            const std::string& v = next(key);
            if (code && v == "65") return static_cast<unsigned>(Leading(next("a sub-function")) + 60) & 0xFF;
            return static_cast<unsigned>(Leading(v)) & 0xFF;
        };
        f.readCode = field("Read:", true);
        f.writeCode = field("Write:", true);
        f.type = field("Type:", false);
        f.size = field("Size:", false);
        f.frameOrder = field("FrameOrder:", false);
        f.byteOrder = field("ByteOrder:", false);
        f.wordOrder = field("WordOrder:", false);
        f.dwordOrder = field("DWordOrder:", false);
        if (id < 1 || id > 500) continue; // no entry of the driver's table: no tag can use it
        f.id = static_cast<unsigned>(id);
        result[f.id] = f;
        if (i >= tok.size()) break; // ended right after DWordOrder:
    }
    return result;
}

const char* TypeName(unsigned type) {
    static const char* const names[] = {"bit",  "char",  "byte",  "int8",   "int16",  "int32",
                                        "word", "dword", "float", "double", "string", "bcd"};
    return type < 12 ? names[type] : "?";
}

std::string CodeText(unsigned code) {
    if (code >= 61 && code <= 63) return "65 0" + std::to_string(code - 60);
    return std::to_string(code);
}

bool IsBitCode(unsigned code) {
    return code == 1 || code == 2 || code == 5 || code == 15;
}

unsigned ReadType(const FunctionDef& f) {
    if (f.readCode == 1 || f.readCode == 2 || f.readCode == 5) return kBit;
    if (f.readCode == 15) return kPackedBits;
    if (f.readCode == 20) return kWord; // file records are read as words
    return f.type;
}

unsigned WriteType(const FunctionDef& f) {
    if (f.writeCode == 1 || f.writeCode == 2 || f.writeCode == 5) return kBit;
    if (f.writeCode == 15) return kPackedBits;
    if (f.writeCode == 21) return kWord;
    return f.type;
}

} // namespace mbhost
