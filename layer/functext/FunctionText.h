// The "[Functions]" text of a function table: the one reader and writer of it. The driver, its
// settings page and mbhost all go through here, so that a text one of them takes is taken by all.
// Errors come back as data (line, what was expected, what was found); each caller words its own
// message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FunctionModel.h"

namespace functext {

constexpr unsigned kMaxFunctionId = fnmodel::kTableSize;

// The names and codes of the data types and function codes are the function model's.
using fnmodel::CodeText;
using fnmodel::kDataTypeNames;
using fnmodel::kNamedTypes;
inline const char* DataTypeName(unsigned code) { // nullptr for a code without a name
    return fnmodel::TypeName(code);
}
inline int DataTypeCode(const char* name) { // exact, case-sensitive; -1 when unknown
    return fnmodel::TypeCode(name);
}
// Function codes whose low byte is 1, 2, 5 or 15 transfer bits.
inline bool IsBitCode(unsigned code) {
    return fnmodel::IsBitCode(code);
}

// A read or write code as the text writes it: a number from 0 to 255, or "65" and a sub-function
// from 1 to 3 (stored as 61 to 63). False for anything else, with the reason: "272 does not fit (0
// to 255)". The page's editor reads its Read and Write boxes so too.
bool ParseCode(const std::string& text, uint8_t& code, std::string& why);

struct Definition {
    uint16_t id = 0;
    uint8_t readCode = 0; // 61, 62, 63 stand for 65 with sub-function 1, 2, 3
    uint8_t writeCode = 0;
    uint8_t type = 0;
    uint8_t size = 0;
    uint32_t frameOrder = 0, byteOrder = 0, wordOrder = 0, dwordOrder = 0;
    unsigned line = 0; // of its "Function:" keyword; 0 when not read from a text
};

// A definition whose id names no entry of the table (outside 1 to 500). The reader reads it to its
// end, so that the rest of the text stays in step, and leaves it out.
struct SkippedId {
    std::string token; // the id as written
    unsigned line = 0;
};

struct ParseResult {
    bool ok = false;
    bool headerFound = false;
    // Definitions with a usable id, in text order (a later one with the same id replaces an earlier
    // one); after a failure, those read before it.
    std::vector<Definition> definitions;
    std::vector<SkippedId> skipped;

    // On a failure: the keyword expected ("[Functions]", "Function:", "Read:", ...), the token
    // found instead (empty when the text ended) and its line. A value that does not fit its field,
    // or a text that ends inside a definition, names the keyword whose value it is in expected, the
    // definition's id in id and the reason in value (for a value: the token and why).
    const char* expected = nullptr;
    std::string found;
    unsigned line = 0;
    enum class Failure { None, Keyword, Value, CutOff } failure = Failure::None;
    std::string id;    // the id token of the definition being read (Value, CutOff)
    std::string value; // "272 does not fit (0 to 255)" (Value)

    // The driver's own wording of the failure: "[Functions] not found!", "'Read:' expected!",
    // "function 5: Write: 272 does not fit (0 to 255)".
    std::string DriverReason() const;
    // For a person: "line 4: 'Read:' expected, found 'Raed:'" or "... but the text ends".
    std::string Describe() const;
};

// Tokens are separated by white space; keywords compare exactly; numbers are the leading decimal
// of their token. Every value must fit its field: codes, type, size and orders 0 to 255, the
// sub-function of 65 1 to 3. A text that ends inside a definition is refused, and a definition
// must be followed by another one or by "[End]".
ParseResult Parse(const char* text);

// Things the reader takes but that no request can use, for checks at the time a table is saved and
// at import: ids outside 1 to 500, and every direction of a definition that the function model
// cannot serve (its tags fail, the rest of the table works). One text per problem, "line N: ...".
std::vector<std::string> Problems(const ParseResult& r);

// The text as the driver writes it: "[Functions]", nine lines per definition with one tab between
// keyword and value, "[End]"; CR LF after every line.
class Writer {
  public:
    Writer();
    void Add(const Definition& d);
    const std::string& Text(); // closes the text with "[End]" on the first call
  private:
    std::string m_out;
    bool m_closed = false;
};

} // namespace functext
