// The "[Functions]" text of a function table: the one reader and writer of it. The driver, its
// settings page and mbhost all go through here, so that a text one of them takes is taken by all.
// Errors come back as data (line, what was expected, what was found); each caller words its own
// message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace functext {

constexpr unsigned kMaxFunctionId = 500;

// Names of the data-type codes 0 to 11; 12 (packed coils) is internal and has no name.
constexpr unsigned kNamedTypes = 12;
inline constexpr const char* kDataTypeNames[kNamedTypes] = {
    "bit", "char", "byte", "int8", "int16", "int32", "word", "dword", "float", "double", "string", "bcd"};
const char* DataTypeName(unsigned code); // nullptr for a code without a name
int DataTypeCode(const char* name);      // exact, case-sensitive; -1 when unknown

// Function codes whose low byte is 1, 2, 5 or 15 transfer bits.
bool IsBitCode(unsigned code);
// "3", or "65 03" for the codes 61 to 63 that stand for function 65 with a sub-function.
std::string CodeText(unsigned code);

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
    // found instead (empty when the text ended) and its line.
    const char* expected = nullptr;
    std::string found;
    unsigned line = 0;

    // The driver's own wording of the failure: "[Functions] not found!", "'Read:' expected!".
    std::string DriverReason() const;
    // For a person: "line 4: 'Read:' expected, found 'Raed:'" or "... but the text ends".
    std::string Describe() const;
};

// Tokens are separated by white space; keywords compare exactly; numbers are the leading decimal
// of their token. A text that ends right after a keyword gives that keyword the value 0 (the last
// token is read again), and a definition must be followed by another one or by "[End]".
ParseResult Parse(const char* text);

// Things the reader takes but that no request can use, for checks at the time a table is saved:
// ids outside 1 to 500, data types without a name. One text per problem, "line N: ...".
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
