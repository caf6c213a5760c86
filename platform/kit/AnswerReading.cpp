// The one loop that reads an answer: the decoder says how many bytes it needs, the source reads
// them into one buffer, and after a failed reception the line is drained or waited on until it is
// silent, as the decoder's verdict asks.
#include <cstring>

#include "halvex.h"

namespace {

// A line that is still sending after this many bytes is not going to fall silent by itself. The
// figure is fixed: the log line below names it, and hosts and their users know it from there.
constexpr uint32_t kSilenceLimit = 502;

// Room for the largest answer of any framing (an ASCII answer of 517 characters after 49 of
// noise; eight answers of other transactions are dropped as they come), with reads that bring more.
constexpr uint32_t kBufferBytes = 4096;

void LogSilenceLimit() {
    Log(logDriver, "WaitSilence: limit of %i bytes reached without finding silence!", int(kSilenceLimit));
}

// Reads until a wait for one byte ends without one: the rest of an answer, or a late answer, would
// otherwise be taken for the answer to the next request. already: bytes read past the answer.
KIT_NOINLINE void WaitForSilence(IAnswerSource& source, uint32_t already, bool& timedOut) {
    uint8_t scratch[512];
    uint32_t seen = already;
    while (seen < kSilenceLimit) {
        bool ended = false;
        const long n = source.Read(scratch, sizeof scratch, 1, ended);
        if (n < 0) return; // the link is gone: nothing more can come
        seen += uint32_t(n);
        if (ended) {
            timedOut = true;
            return;
        }
    }
    LogSilenceLimit();
}

// Drops what has already arrived, without waiting (bounded, as the wait for silence is).
KIT_NOINLINE void Drain(IAnswerSource& source, uint32_t already) {
    uint8_t scratch[512];
    uint32_t seen = already;
    while (seen < kSilenceLimit) {
        const long n = source.ReadArrived(
            scratch, sizeof scratch < kSilenceLimit - seen ? sizeof scratch : kSilenceLimit - seen);
        if (n <= 0) return;
        seen += uint32_t(n);
    }
    LogSilenceLimit();
}

} // namespace

AnswerReading ReceiveAnswer(IAnswerSource& source, IAnswerDecoder& decoder, const CBuffer& request,
                            CBuffer& answer) {
    AnswerReading reading;
    uint8_t buffer[kBufferBytes];
    uint32_t have = 0; // bytes in buffer, from the start of the answer being decoded
    AnswerBytes bytes;
    bytes.data = buffer;
    const uint32_t head = decoder.HeadBytes();
    for (bool first = true;; first = false) {
        bytes.count = have;
        const AnswerStep step =
            first && head ? AnswerStep::NeedMore(head) : decoder.Decode(request, bytes, answer);
        if (step.kind == AnswerStep::Skip) {
            // What has come of it is dropped, the rest read and dropped as it comes.
            uint32_t drop = step.count;
            while (drop > have && !bytes.ended) {
                drop -= have;
                have = 0;
                bool ended = false;
                const long n = source.Read(buffer, kBufferBytes, drop, ended);
                if (n < 0) {
                    bytes.ended = true;
                    break;
                }
                have = uint32_t(n);
                if (ended) {
                    reading.timedOut = true;
                    bytes.ended = true;
                }
            }
            const uint32_t n = drop < have ? drop : have;
            std::memmove(buffer, buffer + n, have - n);
            have -= n;
            ++bytes.skipped;
            continue;
        }
        if (step.kind == AnswerStep::Done) {
            reading.hr = step.result;
            const uint32_t used = step.count < have ? step.count : have;
            reading.unused = have - used;
            if (step.after == AnswerStep::WaitSilence) {
                WaitForSilence(source, reading.unused, reading.timedOut);
                reading.unused = 0;
            } else if (step.after == AnswerStep::Drain) {
                Drain(source, reading.unused);
                reading.unused = 0;
            }
            return reading;
        }
        // Need: the decoder has said it all when the bytes ended; a request for more that does not
        // fit is an answer larger than any of its framing.
        if (bytes.ended || step.count == 0 || step.count > kBufferBytes - have) {
            if (!bytes.ended) {
                Log(logDriver, "IOReceiveBuffer error: answer does not fit into the receive buffer!");
                reading.hr = E_FAIL;
                WaitForSilence(source, 0, reading.timedOut);
                return reading;
            }
            // A decoder that asks for more of bytes that have ended: no answer.
            reading.hr = E_FAIL;
            return reading;
        }
        bool ended = false;
        const long n = source.Read(buffer + have, kBufferBytes - have, step.count, ended);
        if (n < 0) {
            // The link failed: no answer, and nothing more will come.
            reading.hr = E_FAIL;
            bytes.ended = true;
            bytes.count = have;
            decoder.Decode(request, bytes, answer);
            return reading;
        }
        have += uint32_t(n);
        if (ended) {
            reading.timedOut = true;
            bytes.ended = true;
        }
    }
}
