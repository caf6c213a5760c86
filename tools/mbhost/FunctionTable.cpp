#include "FunctionTable.h"

#include <stdexcept>

namespace mbhost {

FunctionMap ParseFunctionTable(const std::string& text, const std::string& source, bool strict) {
    const functext::ParseResult r = functext::Parse(text.c_str());
    const std::string where = source.empty() ? std::string() : source + ": ";
    if (!r.ok) throw std::runtime_error(where + r.Describe());
    if (strict) {
        const std::vector<std::string> problems = functext::Problems(r);
        if (!problems.empty()) throw std::runtime_error(where + problems.front());
    }
    FunctionMap result;
    for (const FunctionDef& d : r.definitions)
        result[d.id] = d;
    return result;
}

std::string TypeLabel(unsigned type) {
    const char* name = functext::DataTypeName(type);
    return name ? name : std::to_string(type);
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
