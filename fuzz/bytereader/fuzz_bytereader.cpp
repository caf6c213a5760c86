// The bounded reader under arbitrary sequences of reads over arbitrary bytes: no read leaves the
// span, a failed reader stays failed, a padded read always gives its width.
//
// Input: byte 0 the length of the program, then the program (one operation per two bytes), then
// the data the reader reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "layer/ByteReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
    if (size < 1) return 0;
    const size_t progLen = size - 1 < size_t(in[0]) * 2 ? size - 1 : size_t(in[0]) * 2;
    const uint8_t* prog = in + 1;
    const uint8_t* data = in + 1 + progLen;
    const uint32_t n = uint32_t(size - 1 - progLen);
    const uint8_t* end = data + n;

    ByteReader r(data, n);
    bool failed = false;
    for (size_t pc = 0; pc + 1 < progLen; pc += 2) {
        const uint8_t op = prog[pc] % 6;
        const uint8_t arg = prog[pc + 1];
        const uint32_t before = r.Remaining();
        switch (op) {
        case 0: {
            const uint8_t b = r.U8();
            if (before == 0 && (b != 0 || !r.Failed())) std::abort();
            break;
        }
        case 1: {
            const uint8_t* p = r.Bytes(arg);
            if (p && (p < data || p + arg > end || before < arg)) std::abort();
            if (!p && before >= arg && arg != 0) std::abort();
            break;
        }
        case 2: {
            uint8_t scratch[256];
            const uint8_t* p = r.BytesPadded(arg, scratch);
            for (uint32_t i = 0; i < arg; ++i) {
                const bool inData = p + i >= data && p + i < end;
                const bool inScratch = p + i >= scratch && p + i < scratch + sizeof scratch;
                if (!inData && !inScratch) std::abort();
            }
            if (r.Remaining() > before) std::abort();
            break;
        }
        case 3: {
            // Counted from the beginning of the reader's own span, which lies inside the data.
            const uint32_t i = uint32_t(arg) * 3;
            const int b = r.At(i);
            if ((i < r.Size()) != (b >= 0)) std::abort();
            if (b >= 0 && (r.Begin() < data || r.Begin() + i >= end || b != r.Begin()[i])) std::abort();
            break;
        }
        case 4:
            r = r.From(arg);
            failed = false;
            if (r.Size() > n) std::abort();
            break;
        default:
            r = r.Rest();
            failed = false;
            break;
        }
        if (r.Remaining() > r.Size()) std::abort();
        if (failed && !r.Failed()) std::abort(); // once failed, failed for good
        failed = r.Failed();
    }
    return 0;
}
