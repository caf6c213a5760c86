// mbhost: a command-line host for the Modbus driver. It loads the driver and the value library
// like an HMI host does and uses nothing but the nine exports.
#include "FunctionTable.h"
#include "Interrupt.h"
#include "Session.h"
#include "QuickAccess.h"
#include "SettingsCheck.h"
#include "SettingsFile.h"
#include "SettingRule.h"
#include "Values.h"

#include "BuildInfo.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using nlohmann::ordered_json;
using namespace mbhost;

namespace {

// Turns one command line into driver requests and prints the answers as text, JSON or CSV. main
// parses the options into GlobalOptions and TagSpec records, loads the settings through a Session
// and hands the chosen command to its Cmd function, whose return value becomes the exit status.
// Read, write and poll build a DRV_IO_REQUEST, pass it to Session::Transact and branch on the
// Outcome it returns. Those commands run under RunInterruptible, so a poll shares its counts with
// the interrupt handler through PollProgress and its lock. The settings commands finish before the
// driver is started, and the dialog runs outside the interruptible part.
const char* kFooter = R"(Exit status:
  0  success
  1  usage or configuration error (bad option, settings file, tag, or a request the driver refused)
  2  link failure or time-out (not connected, no answer, damaged answer)
  3  Modbus exception answered by the slave
  4  some of several reads failed (poll, or read over several slaves); when every read failed
     alike, the status of that failure (1, 2 or 3) instead
  130  interrupted by Ctrl-C (143: SIGTERM), at once, also while a request waits for a device;
     a poll prints the statistics collected so far

The first line of a failure names it: no answer (time-out), a damaged answer (checksum or byte
count: check the baud rate, parity and wiring), a Modbus exception by its name, or the driver's own
reason for refusing the request; with the link used (TCP HOST:PORT, or Serial DEVICE 9600 8N1).

Quick access, no settings file or function table needed (like mbpoll):
  mbhost --tcp HOST read -t 4 1 -c 10      holding registers 1 to 10 of slave 1
  -t KIND[:TYPE[:SIZE]]  0 coils, 1 discrete inputs, 3 input registers, 4 holding registers;
                         TYPE bit char byte int8 int16 int32 word dword float double string bcd,
                         or mbpoll's int (int32) and hex (word, shown in hexadecimal);
                         SIZE in bytes for string (2 when left out) and bcd
  -a 1-10 the slaves (255: the unit many ModbusTCP devices answer), -0 addresses from 0,
  --swap-bytes --swap-words --swap-dwords --reverse-frame, --single (write with 5 or 6)
  The byte time-out is --timeout MS (-t was the time-out before). Values show under their addresses.
A command that talks to a device needs its link: --tcp, --serial, or -s FILE with saved settings.

Tags are given as N1 N2 N3 N4 like in the host: N1 the slave (1000: the default slave), N2 the
function number of the settings' function table (9999: the slave's status), N3 the extra parameter
(file number), N4 the first Modbus address (counted from 1 while Varnel.Olderaddr is 1).
Numbers in tags and values are decimal, leading zeros included ("0100" is 100); 0x gives hex.
--tcp takes HOST, HOST:PORT, an IPv6 address, or [ADDRESS]:PORT (port 502 when none is given).
A serial-to-Ethernet gateway takes RTU or ASCII frames over TCP: --tcp HOST:PORT --mode rtu (or
ascii). On RTU lines the driver keeps 3.5 characters of silence before every request (1.75 ms
above 19200 baud); after a broadcast, on a line or through a gateway, the next request waits
--turnaround MS (Varnel.TurnaroundMs, default 100).

Settings file: one Name=Value line per setting, in the driver's order; escapes \\ \r \n \t \xHH.
Without -s the driver's defaults are used. The connection options (--tcp, --serial, --mode,
--baud, ...) change the settings for this run; with "settings init" and "settings set" they are
saved into the file.

Tag list of "poll" (-f FILE, -f - for standard input, or the tags as arguments): one tag per line,
"[NAME] N1 N2 N3 N4 [COUNT [OFFSET]]", # comments.

Settings are checked when saved (settings set, --functions, -o): unknown keys, ranges, empty
values, tables; --no-check stores them all the same. Codes take their names and are stored as their
numbers: IO.Serial.Parity none odd even mark space (0 to 4), IO.Serial.StopBits one one-and-a-half
two (0 to 2), Varnel.ModbusMode rtu ascii tcp (0 to 2). "settings check" checks a whole file. status
and interface show the driver of this mbhost process only.

The driver's log goes to a temporary file of mbhost's own unless the settings enable a log
(IO.Log.Enable=1, IO.Log.Filename); after a failure its last lines are printed. --trace shows every
frame sent and received (the log's TX and RX lines), --verbose every log line.

Settings dialog: "config" opens it (a display is needed: DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM)
and saves the settings file when it is accepted. "config --render FILE [--page N]" writes page N
(0 Communication, 1 Modbus) to a PNG without a display and changes nothing. It uses the driver's
snapshot mode, which any host process can switch on with two variables: drvDriverDialog then
renders instead of showing the dialog, logs one line and answers -1 (nothing accepted):
  MODBUSDRV_DIALOG_SNAPSHOT=FILE.png  MODBUSDRV_DIALOG_SNAPSHOT_PAGE=N (default 0)
Plain "config" ignores these variables.

Environment: MBHOST_DRIVER (driver library), MBHOST_ZELVOR (value library), MBHOST_SETTINGS.)";

// Tag fields are parsed as 16-bit numbers; this narrows them for the request record.
uint16_t U16(unsigned v) {
    // Keeps the low 16 bits and reports nothing: 65536 would become 0. The range has to be
    // established before the call, as ParseU16 does for the fields of a tag.
    return static_cast<uint16_t>(v);
}

// One target of a read, write or poll, however it was given: four numbers, a tag line, or an
// address with -t. The name labels messages and poll rows and is not sent to the driver.
struct TagSpec {
    std::string name;
    std::string table; // the quick access's table ("holding registers"); empty for a function
    // count and offset are in elements of the function's type, not in registers. The defaults ask
    // for the first element alone, which is the case ReadTag and CmdWrite send as a plain request
    // instead of a block request.
    unsigned n1 = 0, n2 = 0, n3 = 0, n4 = 0, count = 1, offset = 0;
};

// The argument what names the field in the message, so "65536" for N4 throws "bad N4 '65536' (0 to
// 65535)". ParseInteger's own reason is dropped in favour of that range. The cast at the end
// cannot lose anything because the value was held to 0 to 65535.
unsigned ParseU16(const std::string& text, const char* what) {
    int64_t v = 0;
    std::string why;
    if (!mbhost::ParseInteger(text, 0, 65535, v, why))
        throw std::runtime_error(std::string("bad ") + what + " '" + text + "' (0 to 65535)");
    return static_cast<unsigned>(v);
}

// Tag lines of a file, of standard input ("-") or of the command line.
std::vector<TagSpec> ParseTagLines(const std::string& text, const std::string& path) {
    std::istringstream in(text);
    std::vector<TagSpec> tags;
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number in an error message is
        // the one an editor shows.
        ++no;
        const size_t hash = line.find('#');
        // A '#' starts a comment wherever it stands, also in the middle of a word, so a tag name
        // cannot contain one.
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream ls(line);
        std::vector<std::string> t;
        for (std::string w; ls >> w;)
            t.push_back(w);
        if (t.empty()) continue;
        TagSpec tag;
        size_t k = 0;
        // A first word made of digits alone is N1; any other first word is the name, and k then
        // steps past it. For "Pump 1 3 0 100 10" the name is Pump, k is 1 and the numbers start at
        // t[1].
        if (t[0].find_first_not_of("0123456789") != std::string::npos) tag.name = t[k++];
        // The words left after the name: 4 for a bare tag, 5 with a count, 6 with an offset as
        // well. The indexes t[k] to t[k + 5] below rely on this check.
        const size_t n = t.size() - k;
        if (n < 4 || n > 6)
            throw std::runtime_error(path + ": line " + std::to_string(no) +
                                     ": expected [NAME] N1 N2 N3 N4 [COUNT [OFFSET]]");
        // ParseU16 knows the field but not where it came from; the catch adds the source and the
        // line number, as the other errors of this loop do.
        try {
            tag.n1 = ParseU16(t[k], "N1"), tag.n2 = ParseU16(t[k + 1], "N2");
            tag.n3 = ParseU16(t[k + 2], "N3"), tag.n4 = ParseU16(t[k + 3], "N4");
            if (n > 4) tag.count = ParseU16(t[k + 4], "count");
            if (n > 5) tag.offset = ParseU16(t[k + 5], "offset");
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(path + ": line " + std::to_string(no) + ": " + e.what());
        }
        // A count of 0 passes ParseU16, so it is refused here. An offset of 0 is the ordinary case
        // and needs no such test.
        if (tag.count == 0) throw std::runtime_error(path + ": line " + std::to_string(no) + ": count 0");
        // A tag without a name is labelled by its numbers, for example 1/3/0/100, so that poll
        // rows and failure messages can still tell the tags apart.
        if (tag.name.empty())
            tag.name = std::to_string(tag.n1) + "/" + std::to_string(tag.n2) + "/" + std::to_string(tag.n3) +
                       "/" + std::to_string(tag.n4);
        tags.push_back(tag);
    }
    // A list of nothing but blanks and comments is an error, so a poll does not start with no tags
    // to read.
    if (tags.empty()) throw std::runtime_error(path + ": no tags");
    return tags;
}

// Whether -o settings name the link themselves (its type, device or address).
bool NamesALink(const std::vector<std::string>& overrides) {
    for (const std::string& kv : overrides) {
        // Without a '=' find gives npos and substr returns the whole text, so a malformed override
        // is compared as a bare key here and does not break the look-up.
        const std::string key = kv.substr(0, kv.find('='));
        for (const char* k : {"IO.Type", "IO.Serial.Device", "IO.Serial.Port", "IO.Ethernet.MainIP"})
            if (strcasecmp(key.c_str(), k) == 0) return true;
    }
    return false;
}

// Standard input is read to its end before the first tag is parsed, so a poll fed by a pipe starts
// once the writer has closed it. The name passed along appears in the error messages in place of a
// path.
std::vector<TagSpec> ReadTagFile(const std::string& path) {
    if (path != "-") return ParseTagLines(ReadWholeFile(path), path);
    std::ostringstream ss;
    // With empty input this insertion sets the fail bit of ss, but ss.str() is still an empty
    // string, and ParseTagLines then reports that there are no tags.
    ss << std::cin.rdbuf();
    return ParseTagLines(ss.str(), "standard input");
}

// The driver beside mbhost: bin/mbhost and lib/<multiarch>/ in an install tree (wherever it was
// copied), bin/ and lib/ in the build tree. Without one there, the installed driver that the
// loader finds by its SONAME.
std::string DefaultDriverPath() {
    char self[4096];
    // readlink does not end the text with a NUL, which is why the string below is built from the
    // returned length. On failure n is -1 and the search beside the program is skipped.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        // Cuts the program's own name off: "/opt/mb/bin/mbhost" becomes "/opt/mb/bin", and the
        // candidates below are then "/opt/mb/bin/../" plus a library directory.
        dir.erase(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
        // The order decides when both directories hold a driver: the install tree's library
        // directory is tried before plain lib. A file that exists but cannot be read is passed
        // over.
        for (const char* libdir : {MBHOST_INSTALL_LIBDIR, "lib"}) {
            const std::string beside = dir + "/../" + libdir + "/" MBHOST_DRIVER_SONAME;
            if (access(beside.c_str(), R_OK) == 0) return beside;
        }
    }
    return MBHOST_DRIVER_SONAME;
}

// The data type of a tag's values: from the function table, the status layout for N2 9999.
struct TagType {
    int type = -1; // -1: unknown, shown by the element's own kind
    unsigned size = 0;
    std::string label;
    // Points into the session's function map, so it is valid as long as that map is left
    // unchanged. It stays null for the slave status and for a function that is not in the table,
    // and ElementAddress takes null as "no addresses".
    const FunctionDef* def = nullptr;
};

// The function of the settings' table that a tag's N2 reaches, as the driver selects it.
unsigned FunctionOfTag(const Session& s, unsigned n2) {
    // The lambda answers whether the table has an entry with a given number; the mapping itself is
    // EntryOfTag's. Look-ups have to use the number returned here rather than n2, so that every
    // command reaches the same entry.
    return fnmodel::EntryOfTag(n2, [&s](unsigned id) { return s.Functions().count(id) != 0; });
}

// Gives a usable result in each case and reports no error: the status and a missing function keep
// type -1, which lets each element's own kind decide, and the labels "status" and "?". Refusing an
// unknown function is left to UnknownFunction.
TagType ReadTypeOf(const Session& s, unsigned n2) {
    TagType t;
    if (n2 == DRV_N2_SLAVE_STATUS) {
        t.label = "status";
        return t;
    }
    auto it = s.Functions().find(FunctionOfTag(s, n2));
    if (it == s.Functions().end()) {
        t.label = "?";
        return t;
    }
    t.def = &it->second;
    t.type = static_cast<int>(ReadType(it->second));
    t.size = it->second.size;
    // Packed bits are a way of storing the values, not a type the user chose, so they are shown
    // under the same label as single bits.
    t.label = t.type == kPackedBits ? "bit" : TypeLabel(static_cast<unsigned>(t.type));
    return t;
}

// The Modbus address of element k of a tag, as the user counts them (N4 is the first one): one
// address per bit or per register, two 8-bit elements per register; -1 where elements have no
// address of their own (the status pseudo-function).
long ElementAddress(const TagSpec& tag, const TagType& type, unsigned k) {
    // Callers treat a negative result as "print the index instead". The status pseudo-function and
    // tags without a definition end up there.
    if (tag.n2 == DRV_N2_SLAVE_STATUS || !type.def) return -1;
    unsigned perElement = 1; // registers, or bits
    // Bits skip this block and keep one address per element, so element 7 of a coil tag at N4 1 is
    // address 8.
    if (type.type != kBit && type.type != kPackedBits) {
        // Strings and BCD values of odd size fill whole registers, so the size is rounded up to an
        // even number. A string of 5 bytes takes 6, which is 3 registers: with N4 100, element 2
        // starts at 106.
        const unsigned bytes =
            type.type == kString || type.type == kBcd ? type.size + (type.size & 1u) : type.size;
        // Two 8-bit elements share a register, so elements 0 and 1 both show N4 and elements 2 and
        // 3 show N4 + 1.
        if (bytes < 2) return long(tag.n4) + long(k / 2);
        // Two bytes make one register. A double of 8 bytes gives 4, so with N4 100 its element 1
        // is shown at 104.
        perElement = bytes / 2;
    }
    return long(tag.n4) + long(k) * long(perElement);
}

// What one read brought back. The values and the time are filled in when outcome.ok is true; after
// a failure both are empty, and the callers that print a time take the current one.
struct ReadResult {
    Outcome outcome;
    std::vector<Shown> values;
    std::string time;
};

// Reads one tag with one request and turns the answer into printable elements. It prints nothing
// itself, so CmdRead and CmdPoll can share it and lay out the result in their own way.
ReadResult ReadTag(Session& s, const TagSpec& tag, const TagType& type) {
    ReadResult res;
    // A tag line may give 65535 for both count and offset, so the sum is limited before it is
    // narrowed. With offset 40000 and count 30000, a bare cast of 70000 would give 4464; the limit
    // gives 65535.
    const uint16_t size = static_cast<uint16_t>(std::min(65535u, tag.offset + tag.count));
    // One element at offset 0 goes out as a plain read. An offset, even with a count of 1, needs
    // the block request, which is the form used here to carry offset and count.
    const bool single = tag.count == 1 && tag.offset == 0;
    DRV_IO_REQUEST r = MakeRequest(single ? DRV_OP_READ : DRV_OP_BLOCK_READ, U16(tag.n1), U16(tag.n2),
                                   U16(tag.n3), U16(tag.n4), U16(tag.count), U16(tag.offset),
                                   tag.n2 == DRV_N2_SLAVE_STATUS ? U16(tag.count) : size);
    Value data(s.Api());
    // The request holds just the handle of this value, so the object has to live until Transact
    // has returned.
    Value message(s.Api());
    r.hMessage = message.get();
    res.outcome = s.Transact(r, data.get());
    // The answer is not looked at after a failure: values and time stay empty, and the callers go
    // by the outcome.
    if (!res.outcome.ok) return res;
    double t = s.Api().GetTime(data.get());
    // Written as a negation so that a NaN is caught along with zero and negative times. An answer
    // without a usable timestamp is shown with the current time.
    if (!(t > 0)) t = s.Api().Now();
    res.time = FormatTime(s.Api(), t);
    // The answer's elements are indexed from 0 even when the tag has an offset. The offset is
    // added where an index or address is printed, not here.
    for (unsigned i = 0; i < tag.count; ++i) {
        int elemType = type.type;
        // The status has no entry in the function table, so its layout is fixed here: the
        // exception code as a byte, then words. CmdStatus reads the same layout element by
        // element.
        if (tag.n2 == DRV_N2_SLAVE_STATUS) elemType = i == 0 ? kByte : kWord;
        res.values.push_back(
            ShowElement(s.Api(), data.get(), static_cast<uint16_t>(i), elemType, s.Options().hex));
    }
    return res;
}

bool WantJson(const GlobalOptions& o) {
    return o.format == "json";
}
bool WantCsv(const GlobalOptions& o) {
    return o.format == "csv";
}

// The order of the tests matters. A time-out or a damaged answer gets its own word even when its
// exit code is kExitLink, so the general "link" comes after both, and "refused" is what remains.
// The words go into the JSON error field, the CSV status column and the live table.
const char* KindName(const Outcome& o) {
    if (o.ok) return "ok";
    if (o.exitCode == kExitException) return "exception";
    if (o.timedOut) return "timeout";
    if (o.damaged) return "damaged";
    if (o.exitCode == kExitLink) return "link";
    return "refused";
}

// The failure object of read and write, with the driver's log lines in it. A poll writes its own
// failure fields without the log. The exception number appears just for a Modbus exception, so a
// reader of the JSON has to allow for its absence.
ordered_json FailureJson(const Outcome& o) {
    ordered_json j;
    j["ok"] = false;
    j["error"] = KindName(o);
    j["reason"] = o.reason;
    if (o.exitCode == kExitException) j["exception"] = o.exception;
    j["log"] = o.log;
    return j;
}

ordered_json TagJson(const TagSpec& tag) {
    ordered_json j;
    j["n1"] = tag.n1, j["n2"] = tag.n2, j["n3"] = tag.n3, j["n4"] = tag.n4;
    return j;
}

// Why a tag's function cannot be used, or "": the same words for read, write and poll.
std::string UnknownFunction(const Session& s, unsigned n2) {
    const unsigned fn = FunctionOfTag(s, n2);
    // An empty result means no objection from here. The status pseudo-function needs no table
    // entry, and function 0 is let through as well.
    if (n2 == DRV_N2_SLAVE_STATUS || fn == 0 || s.Functions().count(fn)) return std::string();
    // When the session has noted an error about the function table, it is added in brackets, since
    // a table with an error can be the reason why the function is missing.
    return "function " + std::to_string(fn) + " is not in the settings' function table" +
           (s.FunctionError().empty() ? "" : " (" + s.FunctionError() + ")");
}

// ---------------------------------------------------------------------------------------------

int CmdRead(Session& s, const TagSpec& tag) {
    // Checks the function before any request is made, then reads once and prints in the chosen
    // format. After a failure the exit code is the outcome's own, so an exception, a link failure
    // and a refusal stay distinguishable to a script.
    const TagType type = ReadTypeOf(s, tag.n2);
    if (const std::string why = UnknownFunction(s, tag.n2); !why.empty()) {
        std::fprintf(stderr, "mbhost: %s\n", why.c_str());
        return kExitUsage;
    }
    ReadResult res = ReadTag(s, tag, type);
    const GlobalOptions& o = s.Options();
    if (!res.outcome.ok) {
        // With JSON a failure is also written to standard output as an object, so a program
        // reading that stream gets one line either way. Report is called in every format.
        if (WantJson(o)) std::cout << FailureJson(res.outcome).dump() << "\n";
        s.Report(res.outcome, "read of " + tag.name);
        return res.outcome.exitCode;
    }
    if (WantJson(o)) {
        ordered_json j;
        j["ok"] = true;
        j["tag"] = TagJson(tag);
        j["offset"] = tag.offset;
        j["count"] = tag.count;
        j["type"] = type.label;
        j["time"] = res.time;
        j["ms"] = res.outcome.ms;
        ordered_json values = ordered_json::array();
        // Uses the json form of each element rather than its text, so numbers stay numbers and an
        // element the driver did not store can be null.
        for (const Shown& v : res.values)
            values.push_back(v.json);
        j["values"] = values;
        std::cout << j.dump() << "\n";
    } else if (WantCsv(o)) {
        std::cout << "time,n1,n2,n3,n4,index,type,value\n";
        // The index column counts within the tag, with the offset added: offset 5 gives 5, 6, 7.
        // It is not a Modbus address; that one is printed by the text format.
        for (size_t i = 0; i < res.values.size(); ++i)
            std::cout << res.time << ',' << tag.n1 << ',' << tag.n2 << ',' << tag.n3 << ',' << tag.n4 << ','
                      << tag.offset + i << ',' << type.label << ',' << CsvField(res.values[i].text) << "\n";
    } else {
        // An empty table name means the tag was given by function number. With -t the function
        // number is an internal one, so the name of the Modbus table is printed instead.
        if (tag.table.empty())
            std::cout << "slave " << tag.n1 << ", function " << tag.n2 << " (" << type.label << "), N3 "
                      << tag.n3 << ", N4 " << tag.n4;
        else
            std::cout << "slave " << tag.n1 << ", " << tag.table << " (" << type.label << ") from address "
                      << tag.n4;
        std::cout << ": " << tag.count << " element" << (tag.count == 1 ? "" : "s") << " at " << res.time
                  << "\n";
        for (size_t i = 0; i < res.values.size(); ++i) {
            const Shown& v = res.values[i];
            // The offset is part of the element number here, because the address counts from the
            // tag's first element. A word tag at N4 100 with offset 3 shows its first line as
            // [103].
            const long address = ElementAddress(tag, type, static_cast<unsigned>(tag.offset + i));
            // Quotes mark where a string begins and ends, trailing blanks included. An element
            // that is not present is printed without them, so it cannot be mistaken for a string
            // with that text.
            std::cout << "[" << (address < 0 ? long(tag.offset + i) : address)
                      << "]: " << (type.type == kString && v.present ? "\"" + v.text + "\"" : v.text) << "\n";
        }
    }
    return kExitOk;
}

// A slave that fails does not stop the others. Each read prints its own result, and the collected
// codes become one exit status at the end: 4 when some of several failed, the common status when
// all failed alike.
int CmdReadAll(Session& s, const std::vector<TagSpec>& tags) {
    std::vector<int> statuses;
    for (const TagSpec& t : tags)
        statuses.push_back(CmdRead(s, t));
    return CombinedExit(statuses);
}

// Works in three steps: find the type to write, convert every text into one array value, then send
// a single request. A bad text anywhere in the list therefore stops the command before anything
// reaches the device.
int CmdWrite(Session& s, const TagSpec& tag, const std::vector<std::string>& texts) {
    int type = -1;
    unsigned size = 0;
    if (tag.n2 == DRV_N2_SLAVE_STATUS) {
        type = kWord; // exception code, then the three remembered values
    } else {
        auto it = s.Functions().find(FunctionOfTag(s, tag.n2));
        if (it == s.Functions().end()) {
            std::fprintf(stderr, "mbhost: %s\n", UnknownFunction(s, tag.n2).c_str());
            return kExitUsage;
        }
        // A function may be defined for reading alone; it is refused here with a clear message and
        // no request is sent.
        if (it->second.writeCode == 0) {
            std::fprintf(stderr, "mbhost: function %u has no write code\n", FunctionOfTag(s, tag.n2));
            return kExitUsage;
        }
        type = static_cast<int>(WriteType(it->second));
        size = it->second.size;
    }
    // Keeps offset + count within 16 bits for the request below. With offset 65530 at most 5
    // values are accepted. The subtraction cannot wrap because --offset is limited to 65535 by the
    // parser.
    if (texts.size() > 65535u - tag.offset) {
        std::fprintf(stderr, "mbhost: too many values\n");
        return kExitUsage;
    }
    const uint16_t count = static_cast<uint16_t>(texts.size());
    Value data(s.Api());
    // The array is sized to the number of values alone; the offset is not part of it. StoreElement
    // fills it from index 0, and the offset goes to the driver in the request.
    if (!data || !s.Api().Dim(data.get(), HV_TYPE_VARIANT_ARRAY, count)) {
        std::fprintf(stderr, "mbhost: the value library could not make the value\n");
        return kExitUsage;
    }
    for (uint16_t i = 0; i < count; ++i) {
        const std::string why = StoreElement(s.Api(), data.get(), i, type, size, texts[i]);
        if (!why.empty()) {
            // Values are numbered from 1 in the message, as the user counts them on the command
            // line.
            std::fprintf(stderr, "mbhost: value %u: %s\n", i + 1, why.c_str());
            return kExitUsage;
        }
    }
    const bool single = count == 1 && tag.offset == 0;
    // The last argument is the end of the range within the tag, offset + count, although the data
    // value holds just count elements. Offset 10 with 3 values sends count 3, offset 10 and 13.
    DRV_IO_REQUEST r =
        MakeRequest(single ? DRV_OP_WRITE : DRV_OP_BLOCK_WRITE, U16(tag.n1), U16(tag.n2), U16(tag.n3),
                    U16(tag.n4), U16(count), U16(tag.offset), U16(tag.offset + count));
    Value message(s.Api());
    r.hMessage = message.get();
    const Outcome out = s.Transact(r, data.get());
    const GlobalOptions& o = s.Options();
    if (!out.ok) {
        if (WantJson(o)) std::cout << FailureJson(out).dump() << "\n";
        s.Report(out, "write of " + tag.name);
        return out.exitCode;
    }
    // A write brings back no value with a timestamp, so the time shown is the current one, taken
    // after the request has finished.
    const std::string when = FormatTime(s.Api(), s.Api().Now());
    if (WantJson(o)) {
        ordered_json j;
        j["ok"] = true;
        j["tag"] = TagJson(tag);
        j["offset"] = tag.offset;
        j["count"] = count;
        j["time"] = when;
        j["ms"] = out.ms;
        std::cout << j.dump() << "\n";
    } else if (WantCsv(o)) {
        std::cout << "time,n1,n2,n3,n4,offset,count,result\n"
                  << when << ',' << tag.n1 << ',' << tag.n2 << ',' << tag.n3 << ',' << tag.n4 << ','
                  << tag.offset << ',' << count << ",ok\n";
    } else {
        std::cout << "wrote " << count << " value" << (count == 1 ? "" : "s") << " to slave " << tag.n1
                  << ", "
                  << (tag.table.empty() ? "function " + std::to_string(tag.n2) + ", N4 "
                                        : tag.table + " from address ")
                  << tag.n4 << " at " << when << "\n";
    }
    return kExitOk;
}

// The counts of one tag during a poll, held in a vector parallel to the tags. They are changed by
// CmdPoll under the lock of PollProgress and read by the summary, which may run from the interrupt
// handler.
struct TagStats {
    // Time-outs and exceptions are also counted in errors, so the three must not be added up.
    unsigned long reads = 0, errors = 0, timeouts = 0, exceptions = 0;
    // A set keeps each exit code once, success included, so it stays small however long the poll
    // runs and still shows whether the reads ended alike.
    std::set<int> statuses; // of every read
    // Failed reads are timed too, so a time-out shows up in the maximum and the average. The
    // average is not stored; it is sumMs divided by reads.
    double minMs = 0, maxMs = 0, sumMs = 0;
    // The most recent read, good or bad, which is what the live table shows for the tag.
    ReadResult last;
};

// Joins the texts with blanks and stops as soon as the limit is passed, so a long array is not
// built in full. A cut result is exactly maxLen characters long with the dots included. maxLen has
// to be at least 3, or the subtraction would wrap.
std::string JoinValues(const std::vector<Shown>& v, size_t maxLen) {
    std::string s;
    for (const Shown& x : v) {
        if (!s.empty()) s += ' ';
        s += x.text;
        if (s.size() > maxLen) return s.substr(0, maxLen - 3) + "...";
    }
    return s;
}

// What a poll has collected so far. The poll holds the lock while it counts a read and prints its
// line, never while it waits for the driver; an interrupt takes it to print the summary.
struct PollProgress {
    std::mutex lock;
    // Doubles as the flag for the interrupt handler: null means there is no poll to summarize. It
    // points at the caller's vector, which has to outlive the poll.
    const std::vector<TagSpec>* tags = nullptr; // set while a poll runs
    // One entry per tag in the same order; the summary uses one index for both vectors.
    std::vector<TagStats> stats;
    long cycle = 0;
    // The link's counters at the start of the poll. The summary subtracts them, so frames sent
    // before the poll are left out.
    LinkCounters start;
};

// The summary of a running poll (p.tags set): per tag, then the frames counted by the link between
// start and end.
void PrintPollSummary(const GlobalOptions& o, const PollProgress& p, const LinkCounters& end) {
    // Both callers hold p.lock around this call. p.tags is followed without a test, so it has to
    // be set.
    const std::vector<TagSpec>& tags = *p.tags;
    const std::vector<TagStats>& stats = p.stats;
    const LinkCounters& start = p.start;
    unsigned long reads = 0, errors = 0, exceptions = 0;
    for (const TagStats& st : stats) {
        reads += st.reads;
        errors += st.errors;
        exceptions += st.exceptions;
    }
    // If either reading is not valid the difference would mean nothing, and all frame figures are
    // printed as 0. The figures per read come from the poll itself and are not affected.
    const bool counted = end.valid && start.valid;
    const unsigned long sent = counted ? end.requests - start.requests : 0;
    const unsigned long timeouts = counted ? end.timeouts - start.timeouts : 0;
    // The link counts an exception answer among its errors; it is the slave's answer all the same,
    // one frame each (an exception is never sent again).
    const unsigned long linkErrors = counted ? end.errors - start.errors : 0;
    // An example: 100 requests, 95 answers, 3 link errors of which 2 were exceptions, and 2
    // time-outs. Answered is 95 + 2 = 97 and failed is 3 - 2 + 2 = 3, which together make the 100
    // sent.
    const unsigned long answered =
        counted ? end.answers - start.answers + std::min(exceptions, linkErrors) : 0;
    // The minimum keeps this unsigned subtraction from wrapping to a huge number when the poll has
    // counted more exceptions than the link has counted errors.
    const unsigned long failed = counted ? linkErrors - std::min(exceptions, linkErrors) + timeouts : 0;
    if (WantJson(o)) {
        ordered_json j, per = ordered_json::array();
        for (size_t k = 0; k < tags.size(); ++k) {
            const TagStats& st = stats[k];
            // A tag may have no reads yet when an interrupt ends the first cycle early, so the
            // average tests for 0 before it divides. The text output does the same.
            per.push_back({{"name", tags[k].name},
                           {"reads", st.reads},
                           {"errors", st.errors},
                           {"timeouts", st.timeouts},
                           {"exceptions", st.exceptions},
                           {"min_ms", st.minMs},
                           {"avg_ms", st.reads ? st.sumMs / double(st.reads) : 0.0},
                           {"max_ms", st.maxMs}});
        }
        // failed_reads counts reads of tags, frames_failed counts frames on the link. The two can
        // differ, since a read that is retried sends more than one frame.
        j["summary"] = {{"cycles", p.cycle},
                        {"reads", reads},
                        {"failed_reads", errors},
                        {"frames_sent", sent},
                        {"frames_answered", answered},
                        {"exceptions", exceptions},
                        {"frames_failed", failed},
                        {"timeouts", timeouts},
                        {"tags", per}};
        std::cout << j.dump() << std::endl;
    } else {
        // With CSV the statistics go to standard error, so that standard output holds the header
        // and the rows and nothing else.
        FILE* out = WantCsv(o) ? stderr : stdout;
        std::fprintf(out, "--- poll statistics ---\n");
        for (size_t k = 0; k < tags.size(); ++k) {
            const TagStats& st = stats[k];
            std::fprintf(
                out,
                "%s: %lu reads, %lu errors, %lu time-outs, %lu exceptions, min/avg/max %.1f/%.1f/%.1f ms\n",
                tags[k].name.c_str(), st.reads, st.errors, st.timeouts, st.exceptions, st.minMs,
                st.reads ? st.sumMs / double(st.reads) : 0.0, st.maxMs);
        }
        std::fprintf(out,
                     "%lu frames sent, %lu answered (%lu with an exception), %lu failed (%lu time-outs)\n",
                     sent, answered, exceptions, failed, timeouts);
        std::fprintf(out, "%lu of %lu reads failed\n", errors, reads);
    }
}

// The live table of a poll on a terminal: one line per tag, named as the user gave it, within 80
// columns (the values, or the reason of a failure, are cut to what is left of the line).
std::string LiveTable(const std::vector<TagSpec>& tags, const std::vector<TagType>& types,
                      const std::vector<TagStats>& stats, const std::string& link, long cycle,
                      int intervalMs) {
    constexpr size_t kWidth = 79; // a full 80th column makes some terminals wrap
    const auto cut = [](std::string line) {
        if (line.size() > kWidth) line.resize(kWidth);
        return line + "\n";
    };
    // Two terminal control sequences, cursor to the top left and clear the screen: the whole table
    // is drawn afresh in each cycle rather than updated in place.
    std::string screen = "\033[H\033[2J";
    char line[256];
    std::snprintf(line, sizeof line, "mbhost poll: %s, cycle %ld, every %d ms (Ctrl-C stops)", link.c_str(),
                  cycle, intervalMs);
    screen += cut(line) + "\n";
    std::snprintf(line, sizeof line, "%-16s %-6s %-9s %6s %5s %8s  %s", "NAME", "TYPE", "STATUS", "READS",
                  "ERR", "LAST ms", "VALUES");
    screen += cut(line);
    for (size_t k = 0; k < tags.size(); ++k) {
        const TagStats& st = stats[k];
        const Outcome& out = st.last.outcome;
        // Each text column is both padded and cut to its width (%-16.16s), so a long name cannot
        // push the later columns to the right.
        std::snprintf(line, sizeof line, "%-16.16s %-6.6s %-9.9s %6lu %5lu %8.1f  ", tags[k].name.c_str(),
                      types[k].label.c_str(), KindName(out), st.reads, st.errors, out.ms);
        // The fixed columns take 57 characters when the numbers fit their widths, which leaves 22
        // of the 79 for the values or the failure reason. JoinValues limits the text first and cut
        // then trims the complete line.
        screen += cut(line + (out.ok ? JoinValues(st.last.values, kWidth) : out.reason));
    }
    return screen;
}

// Checks all tags, then reads them one after another in every cycle, counts and prints each
// result, and ends with the summary. It returns by itself after the given number of cycles; with 0
// it runs until an interrupt, which prints the summary from the shared progress instead.
int CmdPoll(Session& s, const std::vector<TagSpec>& tags, int intervalMs, long cycles, PollProgress& p) {
    const GlobalOptions& o = s.Options();
    std::vector<TagType> types;
    // Every tag is checked before the first read, so one unknown function refuses the whole list
    // instead of failing in the middle of the output. The types are looked up once here and share
    // their index with the tags.
    for (const TagSpec& t : tags) {
        if (const std::string why = UnknownFunction(s, t.n2); !why.empty()) {
            std::fprintf(stderr, "mbhost: tag %s: %s\n", t.name.c_str(), why.c_str());
            return kExitUsage;
        }
        types.push_back(ReadTypeOf(s, t.n2));
    }
    // The live table needs a terminal. With text output into a file or a pipe, each read gives one
    // plain line instead.
    const bool live = o.format == "text" && isatty(STDOUT_FILENO);
    // Taken before the first read and again after the loop, so that the difference covers the
    // frames of this poll.
    const LinkCounters start = s.Counters();
    {
        std::lock_guard<std::mutex> g(p.lock);
        // The statistics and the tags pointer are set under one lock, because the summary walks
        // both with the same index and must not meet a tag without its entry.
        p.stats.assign(tags.size(), TagStats());
        p.start = start;
        p.tags = &tags;
    }
    // The reference stays valid during the loop because the vector is not resized after the assign
    // above; from then on just its elements change.
    std::vector<TagStats>& stats = p.stats;
    const std::string link = s.LinkText(2);
    if (WantCsv(o)) std::cout << "time,cycle,name,n1,n2,n3,n4,status,ms,values\n";
    long cycle = 0;
    // The start times are planned on a monotonic clock, so a change of the system time neither
    // stalls nor hurries the poll.
    auto next = std::chrono::steady_clock::now();
    while (cycles <= 0 || cycle < cycles) {
        ++cycle;
        for (size_t k = 0; k < tags.size(); ++k) {
            // Done before the lock is taken. A request may wait for a slow device, and an
            // interrupt has to be able to take the lock meanwhile and print what has been counted.
            ReadResult result = ReadTag(s, tags[k], types[k]);
            // Held to the end of this pass, printing included, so the summary of an interrupt
            // cannot land in the middle of a row or count half a read.
            std::lock_guard<std::mutex> g(p.lock);
            p.cycle = cycle;
            TagStats& st = stats[k];
            // The result is moved into the statistics first; out below refers to that stored copy,
            // since the local one is no longer to be used.
            st.last = std::move(result);
            const Outcome& out = st.last.outcome;
            ++st.reads;
            st.statuses.insert(out.ok ? kExitOk : out.exitCode);
            if (!out.ok) {
                ++st.errors;
                if (out.timedOut) ++st.timeouts;
                if (out.exitCode == kExitException) ++st.exceptions;
            }
            // The first read sets the minimum outright. Compared with the initial 0, no later time
            // could ever be smaller.
            st.minMs = st.reads == 1 ? out.ms : std::min(st.minMs, out.ms);
            st.maxMs = std::max(st.maxMs, out.ms);
            st.sumMs += out.ms;
            // A failed read has no timestamp, because ReadTag returns before it sets one, so the
            // row carries the current time.
            const std::string when = out.ok ? st.last.time : FormatTime(s.Api(), s.Api().Now());
            if (WantJson(o)) {
                ordered_json j;
                j["time"] = when;
                j["cycle"] = cycle;
                j["name"] = tags[k].name;
                j["tag"] = TagJson(tags[k]);
                j["ok"] = out.ok;
                j["ms"] = out.ms;
                if (out.ok) {
                    ordered_json values = ordered_json::array();
                    for (const Shown& v : st.last.values)
                        values.push_back(v.json);
                    j["type"] = types[k].label;
                    j["values"] = values;
                } else {
                    j["error"] = KindName(out);
                    j["reason"] = out.reason;
                    if (out.exitCode == kExitException) j["exception"] = out.exception;
                }
                // Ends the line with a flush, so that a program reading from a pipe sees each read
                // when it happens and not when a buffer fills up.
                std::cout << j.dump() << std::endl;
            } else if (WantCsv(o)) {
                std::string values;
                // The CSV column holds all values with blanks between them and no length limit,
                // while the text line is cut at 4096 characters. After a failure the same column
                // carries the reason.
                for (const Shown& v : st.last.values)
                    values += (values.empty() ? "" : " ") + v.text;
                std::cout << when << ',' << cycle << ',' << CsvField(tags[k].name) << ',' << tags[k].n1 << ','
                          << tags[k].n2 << ',' << tags[k].n3 << ',' << tags[k].n4 << ',' << KindName(out)
                          << ',' << out.ms << ',' << CsvField(out.ok ? values : out.reason) << std::endl;
            } else if (!live) {
                std::cout << when << ' ' << tags[k].name << ' '
                          << (out.ok ? JoinValues(st.last.values, 4096) : "ERROR " + out.reason) << std::endl;
            }
        }
        // Drawn once per cycle, after all tags have been read, so the rows of a table belong to
        // the same cycle.
        if (live) {
            std::lock_guard<std::mutex> g(p.lock);
            std::cout << LiveTable(tags, types, stats, link, cycle, intervalMs) << std::flush;
        }
        // Leaves before the wait, so the last cycle is followed by the summary at once and a
        // single cycle does not cost an interval.
        if (cycles > 0 && cycle >= cycles) break;
        // The start times are a fixed interval apart, whatever the reads take: with 1000 ms and a
        // cycle of 300 ms, the wait is about 700 ms.
        next += std::chrono::milliseconds(intervalMs);
        std::this_thread::sleep_until(next);
        // The schedule is given up when it is more than one interval behind. With 1000 ms, a first
        // cycle of 1500 ms is caught up by starting the next one at once; after one of 2500 ms the
        // time is past 2000, and counting starts again from now.
        if (std::chrono::steady_clock::now() > next + std::chrono::milliseconds(intervalMs))
            next = std::chrono::steady_clock::now(); // a slow cycle does not cause a burst afterwards
    }

    const LinkCounters end = s.Counters();
    {
        // The summary is printed and the pointer cleared under one lock, so an interrupt that
        // arrives now waits, finds no poll and does not print a second summary.
        std::lock_guard<std::mutex> g(p.lock);
        PrintPollSummary(o, p, end);
        p.tags = nullptr;
    }
    // Every read refused alike (by the driver, the link or the slave) gives the status read gives.
    std::vector<int> statuses;
    // Each tag adds its distinct exit codes, not one code per read. That is enough to tell "all
    // alike" from "some failed", which is what the exit status depends on.
    for (const TagStats& st : stats)
        statuses.insert(statuses.end(), st.statuses.begin(), st.statuses.end());
    return CombinedExit(statuses);
}

// With clear, the zeros are written first and the status is then read all the same, so the output
// shows what the driver holds after the reset. If the write fails, nothing is read.
int CmdStatus(Session& s, unsigned n1, bool clear) {
    const GlobalOptions& o = s.Options();
    if (clear) {
        Value v(s.Api());
        s.Api().Dim(v.get(), HV_TYPE_VARIANT_ARRAY, 4);
        // All four elements are written as words here, although the first comes back as a byte
        // when the status is read.
        for (uint16_t i = 0; i < 4; ++i)
            s.Api().SetElemU16(v.get(), i, 0);
        DRV_IO_REQUEST r =
            MakeRequest(DRV_OP_BLOCK_WRITE, static_cast<uint16_t>(n1), DRV_N2_SLAVE_STATUS, 0, 0, 4, 0, 4);
        const Outcome out = s.Transact(r, v.get());
        if (!out.ok) {
            s.Report(out, "status write");
            return out.exitCode;
        }
    }
    DRV_IO_REQUEST r =
        MakeRequest(DRV_OP_BLOCK_READ, static_cast<uint16_t>(n1), DRV_N2_SLAVE_STATUS, 0, 0, 4, 0, 4);
    Value v(s.Api());
    const Outcome out = s.Transact(r, v.get());
    if (!out.ok) {
        s.Report(out, "status read");
        return out.exitCode;
    }
    // These start at zero, so an element that its getter does not fill is printed as 0 and not as
    // a random number.
    uint8_t exc = 0;
    uint16_t w[3] = {};
    s.Api().GetElemU8(v.get(), 0, &exc);
    // Element 0 is the exception code, so the three words sit at 1 to 3: N2, N3 and N4 of the last
    // request, in the order they are printed.
    for (uint16_t i = 0; i < 3; ++i)
        s.Api().GetElemU16(v.get(), static_cast<uint16_t>(i + 1), &w[i]);
    // An empty text stands for a slave without a time. It becomes null in JSON, an empty column in
    // CSV and "never" in the text output.
    const std::string when = FormatTime(s.Api(), s.Api().GetTime(v.get()));
    if (WantJson(o)) {
        ordered_json j;
        j["slave"] = n1;
        j["exception"] = exc;
        j["last"] = {{"n2", w[0]}, {"n3", w[1]}, {"n4", w[2]}};
        j["time"] = when.empty() ? ordered_json(nullptr) : ordered_json(when);
        std::cout << j.dump() << "\n";
    } else if (WantCsv(o)) {
        std::cout << "slave,exception,n2,n3,n4,time\n"
                  << n1 << ',' << unsigned(exc) << ',' << w[0] << ',' << w[1] << ',' << w[2] << ',' << when
                  << "\n";
    } else {
        // The cast to unsigned is needed because a uint8_t would be written to the stream as a
        // character. The JSON branch stores the value as a number and needs no cast.
        std::cout << "slave " << n1 << ": last exception " << unsigned(exc) << ", last request N2 " << w[0]
                  << " N3 " << w[1] << " N4 " << w[2] << ", last answer " << (when.empty() ? "never" : when)
                  << "\n";
    }
    return kExitOk;
}

// Fetches the events as one array in which each element is a value with its own time. Text and CSV
// rows are printed while the loop runs; the JSON events are collected and printed as a single
// object at the end.
int CmdEvents(Session& s) {
    Value v(s.Api());
    if (!s.Special(0, DRV_KIT_EVENTS, DRV_OP_BLOCK_READ, 4, v.get())) {
        std::fprintf(stderr, "mbhost: the events tag was refused\n");
        return kExitUsage;
    }
    const uint16_t n = s.Api().GetCount(v.get());
    ordered_json all = ordered_json::array();
    if (WantCsv(s.Options())) std::cout << "time,values\n";
    for (uint16_t i = 0; i < n; ++i) {
        Value e(s.Api(), s.Api().GetElemValue(v.get(), i));
        // An element without a value is skipped in all formats, so fewer events may be listed than
        // the array has elements.
        if (!e) continue;
        std::string when = FormatTime(s.Api(), s.Api().GetTime(e.get()));
        if (when.empty()) when = "-";
        std::vector<Shown> parts;
        // An event that is not an array gives 0 parts and is listed with its time alone.
        const uint16_t m = s.Api().IsArray(e.get()) ? s.Api().GetCount(e.get()) : 0;
        // Events belong to no function, so type -1 lets the kind of each element decide how it is
        // shown.
        for (uint16_t k = 0; k < m; ++k)
            parts.push_back(ShowElement(s.Api(), e.get(), k, -1, false));
        if (WantJson(s.Options())) {
            ordered_json vals = ordered_json::array();
            for (const Shown& p : parts)
                vals.push_back(p.json);
            all.push_back({{"time", when}, {"values", vals}});
        } else if (WantCsv(s.Options())) {
            std::cout << when << ',' << CsvField(JoinValues(parts, 4096)) << "\n";
        } else {
            std::cout << when << "  " << JoinValues(parts, 4096) << "\n";
        }
    }
    // "no events" is for people and appears in text output. JSON prints an empty list and CSV
    // leaves just its header, so programs need no special case.
    if (WantJson(s.Options()))
        std::cout << ordered_json{{"events", all}}.dump() << "\n";
    else if (n == 0 && !WantCsv(s.Options()))
        std::cout << "no events\n";
    return kExitOk;
}

// Without a state this shows the current one. With a state it writes first and then reads the tag
// again, so the output is what the driver reports and not what was asked for.
int CmdOnline(Session& s, const std::string& state) {
    Value v(s.Api());
    if (!state.empty()) {
        int32_t want;
        if (state == "1" || state == "on")
            want = 1;
        else if (state == "0" || state == "off")
            want = 0;
        else {
            std::fprintf(stderr, "mbhost: online takes 0, 1, on or off\n");
            return kExitUsage;
        }
        s.Api().SetInt(v.get(), want);
        if (!s.Special(0, DRV_KIT_ONLINE, DRV_OP_WRITE, 1, v.get())) {
            std::fprintf(stderr, "mbhost: the driver could not go %s%s\n", want ? "online" : "offline",
                         want ? ": " : "");
            // Going online can fail for a reason that lies in the link, so the link's last error
            // text is added when there is one. Going offline has no such reason to show.
            if (want) {
                const std::string last = s.LinkText(5);
                if (!last.empty()) std::fprintf(stderr, "mbhost: %s\n", last.c_str());
            }
            return kExitLink;
        }
    }
    if (!s.Special(0, DRV_KIT_ONLINE, DRV_OP_READ, 1, v.get())) {
        std::fprintf(stderr, "mbhost: the online tag was refused\n");
        return kExitUsage;
    }
    int32_t online = 0;
    s.Api().GetInt(v.get(), &online);
    if (WantJson(s.Options()))
        std::cout << ordered_json{{"online", online != 0}}.dump() << "\n";
    else
        std::cout << (online ? "online" : "offline") << "\n";
    return kExitOk;
}

// Gathers three independent pieces of information and treats none as required: a refused query is
// shown as offline, invalid counters are left out, and an empty error text is not printed in the
// text output.
int CmdInterface(Session& s) {
    Value v(s.Api());
    const char* text = nullptr;
    std::string query;
    // The text returned by GetStr belongs to the value, so it is copied into query at once.
    if (s.Special(0, DRV_KIT_INTERFACE, DRV_OP_READ, 1, v.get()) && s.Api().GetStr(v.get(), &text) && text)
        query = text;
    const LinkCounters c = s.Counters();
    const std::string last = s.LinkText(5);
    if (WantJson(s.Options())) {
        ordered_json j;
        j["interface"] = query;
        // Left out altogether when not valid, so that missing counters cannot be mistaken for a
        // link that has counted nothing.
        if (c.valid)
            j["counters"] = {{"requests", c.requests},
                             {"answers", c.answers},
                             {"timeouts", c.timeouts},
                             {"errors", c.errors},
                             {"reconnects", c.reconnects}};
        j["last_error"] = last;
        std::cout << j.dump() << "\n";
    } else {
        std::cout << "interface: " << (query.empty() ? "(none: offline)" : query) << "\n";
        if (c.valid)
            std::cout << "counters: " << c.requests << " requests, " << c.answers << " answers, "
                      << c.timeouts << " time-outs, " << c.errors << " errors, " << c.reconnects
                      << " reconnects\n";
        if (!last.empty()) std::cout << "last error: " << last << "\n";
    }
    return kExitOk;
}

// With a value the property is set first; then it is read back through the same handle in either
// case, so the line printed is the driver's answer and not an echo of the argument.
int CmdProp(Session& s, const std::string& name, const std::vector<std::string>& value) {
    Value v(s.Api());
    if (!value.empty()) {
        // LOG is handed over as an integer, every other name as text. Whether the name itself is
        // known is for the driver to say.
        if (name == "LOG") {
            const std::string& t = value[0];
            if (t.empty() || t.find_first_not_of("-0123456789") != std::string::npos) {
                std::fprintf(stderr, "mbhost: LOG takes an integer (0 off, other on)\n");
                return kExitUsage;
            }
            s.Api().SetInt(v.get(), std::atoi(t.c_str()));
        } else {
            s.Api().SetStr(v.get(), value[0].c_str());
        }
        if (s.Drv().SetStatus(name.c_str(), v.get()) != 1) {
            s.FlushLog();
            std::fprintf(stderr, "mbhost: drvSetStatus('%s') refused (the properties are LOG and LOGFILE)\n",
                         name.c_str());
            return kExitUsage;
        }
    }
    const int16_t rc = s.Drv().GetStatus(name.c_str(), v.get());
    s.FlushLog();
    if (rc != 1) {
        std::fprintf(stderr, "mbhost: drvGetStatus('%s') refused (the properties are LOG and LOGFILE)\n",
                     name.c_str());
        return kExitUsage;
    }
    int32_t i;
    const char* p = nullptr;
    ordered_json j;
    std::string text;
    // Text is tried before the integer, and the JSON keeps the kind it finds: a string for a path,
    // a number for a switch. If the value is neither, the text output shows the name with nothing
    // after the '='.
    if (s.Api().GetStr(v.get(), &p) && p) {
        text = p;
        j[name] = text;
    } else if (s.Api().GetInt(v.get(), &i)) {
        text = std::to_string(i);
        j[name] = i;
    }
    if (WantJson(s.Options()))
        std::cout << j.dump() << "\n";
    else
        std::cout << name << "=" << text << "\n";
    return kExitOk;
}

// Sends all pairs in one write to the configuration tag. They are split and checked first, so a
// malformed pair refuses the whole command and no part of the list is applied.
int CmdConfigWrite(Session& s, const std::vector<std::string>& pairs) {
    Settings bulk;
    for (const std::string& kv : pairs) {
        const size_t eq = kv.find('=');
        // A '=' at the very start means an empty name and is refused. An empty value is fine.
        if (eq == std::string::npos || eq == 0) {
            std::fprintf(stderr, "mbhost: expected KEY=VALUE, got '%s'\n", kv.c_str());
            return kExitUsage;
        }
        // The split is at the first '=', so "A=b=c" gives the name A and the value "b=c".
        bulk.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    Value data(s.Api(), s.MakeSettingsValue(bulk));
    Value message(s.Api());
    // In this special tag N1 marks the request as one to the driver itself and N4 selects the
    // configuration. The pairs travel together inside one value, hence a count of 1.
    DRV_IO_REQUEST r = MakeRequest(DRV_OP_BLOCK_WRITE, DRV_SPECIAL_N1, 0, 0, DRV_KIT_CONFIG, 1, 0, 1);
    // This request goes straight to the driver's IO export and not through Transact, so both
    // handles are filled in here. The two values have to live until the call has returned.
    r.hValue = data.get();
    r.hMessage = message.get();
    const int16_t rc = s.Drv().IO(&r, data.get());
    s.FlushLog();
    const char* text = nullptr;
    // The driver may answer with a message on success as well as on refusal, so it is fetched
    // before the result is tested and printed in both cases.
    std::string msg = s.Api().GetStr(message.get(), &text) && text ? text : "";
    if (rc != 1) {
        std::fprintf(stderr, "mbhost: the configuration write was refused%s%s\n", msg.empty() ? "" : ": ",
                     msg.c_str());
        return kExitUsage;
    }
    std::cout << "configuration written" << (msg.empty() ? "" : ": " + msg) << "\n";
    return kExitOk;
}

// The driver's snapshot mode: with these variables set in the host process, drvDriverDialog
// renders the sheet to a PNG instead of showing it, and answers -1.
const char kSnapshotVar[] = "MODBUSDRV_DIALOG_SNAPSHOT";
// Both variables are process-wide. CmdRender sets them around a single call and removes them
// afterwards; CmdDialog removes them before its call.
const char kSnapshotPageVar[] = "MODBUSDRV_DIALOG_SNAPSHOT_PAGE";

// Compares the first 8 bytes with the PNG signature; the literal's closing NUL is left out because
// the length is that of head. A file that is missing or shorter than 8 bytes fails the read and
// counts as no picture.
bool IsPngFile(const std::string& path) {
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    std::ifstream in(path, std::ios::binary);
    char head[8] = {};
    return in.read(head, sizeof head) && std::memcmp(head, kSignature, sizeof head) == 0;
}

// The picture is made under a temporary name beside the target and renamed only when it is a PNG,
// so a failed run neither leaves a broken file nor lets an older picture pass for a new one.
int CmdRender(Session& s, const std::string& target, int page) {
    const size_t slash = target.rfind('/');
    // The directory part of the target: "a.png" gives ".", "/a.png" gives "/" and "/tmp/a.png"
    // gives "/tmp". The temporary file goes there because a rename replaces a file in one step
    // just within the same file system.
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    std::string tmpl = dir + "/.mbhost-render-XXXXXX.png";
    // The 4 is the length of ".png", which has to stay behind the six X that mkstemps replaces.
    // The function writes the chosen name back into tmpl, and tmpl is the path used from here on.
    const int fd = mkstemps(&tmpl[0], 4);
    if (fd < 0) {
        std::fprintf(stderr, "mbhost: cannot write in %s: %s\n", dir.c_str(), std::strerror(errno));
        return kExitUsage;
    }
    // mkstemps makes the file private; the picture gets the modes any new file would get.
    const mode_t mask = umask(0);
    // The mask can be read just by setting it, so it was cleared for a moment and is put back
    // here.
    umask(mask);
    // With the common mask 022 this gives 0644.
    fchmod(fd, 0666 & ~mask);
    // The driver opens the file by its name; here it was needed just to reserve that name and set
    // its mode.
    close(fd);
    setenv(kSnapshotVar, tmpl.c_str(), 1);
    setenv(kSnapshotPageVar, std::to_string(page).c_str(), 1);
    const int16_t rc = s.Drv().DriverDialog(nullptr);
    // Removed as soon as the call returns, so that a later dialog in this process is not rendered
    // as well.
    unsetenv(kSnapshotVar);
    unsetenv(kSnapshotPageVar);
    const std::vector<std::string> lines = s.FlushLog();
    std::string reason;
    // The tests run from the most basic failure to the last step: was it rendered at all, is the
    // result a picture, could it be moved to its place. The rename happens inside the last test,
    // so the target is touched when everything before it has succeeded.
    if (rc == 1)
        reason =
            "the driver showed its dialog instead of rendering it (a driver without the snapshot mode?); "
            "settings not saved";
    else if (!IsPngFile(tmpl))
        reason = "the driver wrote no picture";
    else if (std::rename(tmpl.c_str(), target.c_str()) != 0)
        reason = "cannot create " + target + ": " + std::strerror(errno);
    if (!reason.empty()) {
        // The temporary file exists from mkstemps on, empty if the driver wrote nothing, so each
        // failure has to remove it.
        std::remove(tmpl.c_str());
        std::fprintf(stderr, "mbhost: page %d of the settings dialog not rendered: %s\n", page,
                     reason.c_str());
        // An Outcome that carries nothing but the log lines, so that Report can print them as it
        // does after a failed request.
        Outcome o;
        o.log = lines;
        s.Report(o, "");
        return kExitUsage;
    }
    if (WantJson(s.Options()))
        std::cout << ordered_json{{"rendered", target}, {"page", page}}.dump() << "\n";
    else
        std::cout << "page " << page << " of the settings dialog rendered to " << target << "\n";
    return kExitOk;
}

// Shows the driver's dialog and, when it is accepted, merges what it left into the settings file.
// Any answer but 1 leaves the file as it was.
int CmdDialog(Session& s) {
    // A variable left over in the shell must not turn the dialog into a picture: --render is the
    // way to ask for one.
    unsetenv(kSnapshotVar);
    unsetenv(kSnapshotPageVar);
    const int16_t rc = s.Drv().DriverDialog(nullptr);
    const std::vector<std::string> lines = s.FlushLog();
    if (rc != 1) {
        std::fprintf(stderr,
                     "mbhost: the driver's settings dialog is not available yet or was cancelled "
                     "(drvDriverDialog answered %d); settings unchanged\n",
                     rc);
        Outcome o;
        o.log = lines;
        s.Report(o, "");
        return kExitUsage;
    }
    Settings changed;
    // The dialog works on the settings value that the driver was given, so the result is read back
    // from that same handle.
    if (!s.ReadSettingsValue(s.SettingsHandle(), changed)) {
        std::fprintf(stderr, "mbhost: the dialog left settings that are not Name=Value texts\n");
        return kExitUsage;
    }
    // The dialog edited the user's settings (not mbhost's log and offline start of this run), so
    // every value it left is theirs; settings of the file the dialog does not know are kept.
    if (!s.Options().settingsPath.empty()) {
        // The file is read again and used as the base. PutSetting replaces known names where they
        // stand and appends new ones, so the order of the file and settings missing from the
        // dialog's result survive.
        Settings stored = ReadSettingsFile(s.Options().settingsPath);
        for (const auto& kv : changed)
            PutSetting(stored, kv.first, kv.second);
        WriteSettingsFile(s.Options().settingsPath, stored);
        std::cout << "settings saved to " << s.Options().settingsPath << "\n";
    } else {
        // Without a settings file the accepted changes end with this process, which is a success
        // with a notice and not an error.
        std::cout << "dialog accepted (no settings file given: nothing saved)\n";
    }
    return kExitOk;
}

// The text form uses the escapes of the settings file, so a value with line breaks, such as a
// function table, stays on one line. JSON and CSV carry the value itself under their own quoting
// rules.
void PrintSettings(const Settings& st, const std::string& format) {
    if (format == "json") {
        ordered_json j = ordered_json::array();
        for (const auto& kv : st)
            j.push_back({{"name", kv.first}, {"value", kv.second}});
        std::cout << ordered_json{{"settings", j}}.dump(2) << "\n";
    } else if (format == "csv") {
        std::cout << "name,value\n";
        for (const auto& kv : st)
            std::cout << CsvField(kv.first) << ',' << CsvField(kv.second) << "\n";
    } else {
        for (const auto& kv : st)
            std::cout << EscapeName(kv.first) << '=' << EscapeValue(kv.second) << "\n";
    }
}

// Prints the parsed table rather than its text, one entry per function in the map's order. Read
// and write codes go through CodeText in both forms, so they look the same in JSON and in the
// table.
void PrintFunctions(const FunctionMap& f, const std::string& format) {
    if (format == "json") {
        ordered_json j = ordered_json::array();
        for (const auto& kv : f) {
            const FunctionDef& d = kv.second;
            j.push_back({{"function", d.id},
                         {"read", functext::CodeText(d.readCode)},
                         {"write", functext::CodeText(d.writeCode)},
                         {"type", TypeLabel(d.type)},
                         {"size", d.size},
                         {"frame_order", d.frameOrder},
                         {"byte_order", d.byteOrder},
                         {"word_order", d.wordOrder},
                         {"dword_order", d.dwordOrder}});
        }
        std::cout << ordered_json{{"functions", j}}.dump(2) << "\n";
        return;
    }
    std::printf("%-8s %-6s %-6s %-7s %-4s %s\n", "FUNCTION", "READ", "WRITE", "TYPE", "SIZE",
                "ORDERS (frame byte word dword)");
    for (const auto& kv : f) {
        const FunctionDef& d = kv.second;
        // The strings behind c_str() are temporaries that live until the end of this statement,
        // long enough for printf. The casts give the arguments the type that %u expects.
        std::printf("%-8u %-6s %-6s %-7s %-4u %u %u %u %u\n", unsigned(d.id),
                    functext::CodeText(d.readCode).c_str(), functext::CodeText(d.writeCode).c_str(),
                    TypeLabel(d.type).c_str(), unsigned(d.size), unsigned(d.frameOrder),
                    unsigned(d.byteOrder), d.wordOrder, d.dwordOrder);
    }
}

} // namespace

// Works in a fixed order: parse the options, block the stop signals, check what the parser cannot
// check, create the Session, then run one command. Problems found on the way are thrown as
// exceptions and end in the catch at the bottom with one line and kExitUsage.
int main(int argc, char** argv) {
    CLI::App app{"mbhost: a command-line host for the Modbus driver. It loads the driver library like an "
                 "HMI host, keeps its settings in a file, and reads, writes and polls tags."};
    app.set_version_flag("--version",
                         "mbhost " MODBUSDRV_VERSION " (" MODBUSDRV_PLATFORM ", build " MODBUSDRV_BUILD ")");
    app.footer(kFooter);
    app.require_subcommand(1);
    // Lets options of the main program stand after the command as well, so "read --tcp HOST" works
    // like "--tcp HOST read". It is set before the commands are added because they take the
    // setting over when they are created.
    app.fallthrough();

    GlobalOptions g;
    // A value on the command line wins over the environment variable; the variable fills in when
    // the option is absent. The same holds for the two options after it.
    app.add_option("--driver", g.driverPath,
                   "driver library to load (default: " MBHOST_DRIVER_SONAME " beside mbhost, in ../lib/ or "
                   "../" MBHOST_INSTALL_LIBDIR "/, else the installed one)")
        ->envname("MBHOST_DRIVER");
    app.add_option("--zelvor", g.zelvorPath,
                   "value library to load (default: the one beside the driver, else the installed one)")
        ->envname("MBHOST_ZELVOR");
    app.add_option("-s,--settings", g.settingsPath, "settings file (default: the driver's defaults)")
        ->envname("MBHOST_SETTINGS");
    // The option objects are kept so that their count can later tell an option that was given from
    // one that was not, whatever its value.
    CLI::Option* tcpOpt = app.add_option(
        "--tcp", g.tcp,
        "ModbusTCP device HOST[:PORT] (port 502 by default); with --mode rtu or ascii a serial gateway");
    CLI::Option* serialOpt =
        app.add_option("--serial", g.serial, "serial device, e.g. /dev/ttyUSB0 (Modbus RTU unless --mode)");
    app.add_option("--mode", g.mode,
                   "framing: rtu, ascii or tcp (tcp needs --tcp; rtu and ascii over --tcp: a gateway)");
    app.add_option("-b,--baud", g.baud, "serial baud rate");
    app.add_option("-P,--parity", g.parity, "serial parity: none, even, odd, mark, space");
    app.add_option("-d,--data-bits", g.dataBits, "serial data bits")->check(CLI::Range(5, 8));
    app.add_option("--stop-bits", g.stopBits, "serial stop bits (1 or 2)")->check(CLI::IsMember({1, 2}));
    app.add_option("--timeout", g.timeoutMs,
                   "byte time-out in ms (IO.TimeoutMs): the longest wait for each byte of an answer")
        ->check(CLI::Range(1, 600000));
    std::string tableText, slaveText;
    QuickOrders orders;
    bool zeroBased = false;
    // Options that make sense just with -t name this one in needs(), so the parser itself refuses
    // -a or --swap-words without it.
    CLI::Option* tableOpt = app.add_option(
        "-t,--table", tableText,
        "read/write/poll without a function table: 0 coils, 1 discrete inputs, 3 input registers, 4 holding "
        "registers, with :TYPE[:SIZE] (e.g. 4:float, 4:string:16); tags are then Modbus addresses");
    app.add_option("-a,--slave", slaveText, "with -t: the slave(s), e.g. 1, 1,3 or 1-10 (default 1)")
        ->needs(tableOpt);
    app.add_flag("-0,--zero-based", zeroBased, "addresses counted from 0 (Varnel.Olderaddr=0 for this run)");
    app.add_flag("--swap-bytes", orders.swapBytes, "with -t: bytes swapped in each word (ByteOrder 1)")
        ->needs(tableOpt);
    app.add_flag("--swap-words", orders.swapWords, "with -t: low word first (WordOrder 1)")->needs(tableOpt);
    app.add_flag("--swap-dwords", orders.swapDwords, "with -t: low double word first (DWordOrder 1)")
        ->needs(tableOpt);
    app.add_flag("--reverse-frame", orders.reverseFrame, "with -t: elements in reverse order (FrameOrder 1)")
        ->needs(tableOpt);
    bool single = false;
    app.add_flag(
           "--single", single,
           "with -t and write: one coil or register with function 5 or 6 instead of 15 or 16 (for devices "
           "that take only those)")
        ->needs(tableOpt);
    app.add_flag("--no-check", g.noCheck,
                 "store settings mbhost does not know or would refuse (settings set, -o, --functions)");
    app.add_option("--retries", g.retries, "retries of a failed request (IO.Retries)")
        ->check(CLI::Range(0, 100));
    app.add_option("--turnaround", g.turnaroundMs,
                   "ms the next request waits after a broadcast, RTU and ASCII (Varnel.TurnaroundMs)")
        ->check(CLI::Range(0, 10000));
    app.add_option("--functions", g.functionsFile,
                   "function table file ([Functions] text) for Varnel.ConfigFile");
    app.add_option("-o,--set", g.overrides, "any setting KEY=VALUE (repeatable)");
    app.add_flag("--start-offline", g.startOffline, "start the driver offline (IO.StartOffline=1)");
    app.add_option("--format", g.format, "output: text, json or csv")
        ->check(CLI::IsMember({"text", "json", "csv"}))
        ->capture_default_str();
    app.add_flag("--trace", g.trace, "show every frame sent and received (hex) on standard error");
    app.add_flag("-v,--verbose", g.verbose, "show every driver log line on standard error");
    app.add_flag("-x,--hex", g.hex, "show integers in hexadecimal");
    app.add_option("--log-lines", g.logLines, "log lines shown after a failure (0: all)")
        ->capture_default_str();

    TagSpec tag;
    std::vector<std::string> tagText;
    // The results land in the shared tag record. Write binds its own --offset to the same field,
    // which does no harm because one command runs at a time; it has no count option because the
    // number of values is the count.
    auto addTag = [&](CLI::App* c) {
        // The parser accepts 1 to 4 words, since it does not know whether -t is in use. The exact
        // number, 1 or 4, is checked after parsing.
        c->add_option("tag", tagText, "N1 N2 N3 N4, or with -t the Modbus ADDRESS")
            ->expected(1, 4)
            ->required();
        c->add_option("-c,--count", tag.count, "number of elements")
            ->check(CLI::Range(1, 65535))
            ->capture_default_str();
        c->add_option("--offset", tag.offset, "index of the first element within the tag")
            ->check(CLI::Range(0, 65535));
    };
    CLI::App* info = app.add_subcommand("info", "show the driver's name and capabilities");
    CLI::App* read = app.add_subcommand("read", "read one tag and show its values with the timestamp");
    addTag(read);
    CLI::App* write = app.add_subcommand("write", "write values to one tag (as many elements as values)");
    std::vector<std::string> writeArgs;
    // The upper limit leaves room for the four tag numbers in front of the largest possible list
    // of values.
    write->add_option("args", writeArgs, "N1 N2 N3 N4 VALUE..., or with -t ADDRESS VALUE...")
        ->required()
        ->expected(2, 65535 + 4);
    write->add_option("--offset", tag.offset, "index of the first element within the tag")
        ->check(CLI::Range(0, 65535));
    CLI::App* poll =
        app.add_subcommand("poll", "read a list of tags at an interval (live table on a terminal)");
    std::string tagFile;
    int intervalMs = 1000;
    long cycles = 0;
    std::vector<std::string> pollArgs;
    poll->add_option("-f,--file", tagFile, "tag list file ('-': standard input)");
    poll->add_option("tags", pollArgs,
                     "tags instead of a file: N1 N2 N3 N4 per tag, or one tag line per argument; with -t, "
                     "Modbus addresses (each read -c elements)");
    // Applies to tags given as plain numbers or as addresses. Tag lines carry their own count, and
    // this one is not used for them.
    unsigned pollCount = 1;
    poll->add_option("-c,--count", pollCount, "with -t or N1 N2 N3 N4 tags: elements of each tag")
        ->check(CLI::Range(1, 65535))
        ->capture_default_str();
    poll->add_option("-i,--interval", intervalMs, "interval in ms")
        ->check(CLI::Range(0, 86400000))
        ->capture_default_str();
    poll->add_option("-n,--cycles", cycles, "number of cycles (0: until Ctrl-C)")
        ->check(CLI::Range(0L, 1000000000L))
        ->capture_default_str();
    CLI::App* status =
        app.add_subcommand("status", "the slave's status: last exception, last request, time (N2 9999)");
    unsigned statusSlave = 1;
    bool statusClear = false;
    status->add_option("slave", statusSlave, "N1 of the slave")->required()->check(CLI::Range(0, 65535));
    status->add_flag("--clear", statusClear, "reset the slave's status first (a status write of zeros)");
    CLI::App* events = app.add_subcommand("events", "take the driver's queued events (special tag N4 1)");
    CLI::App* iface =
        app.add_subcommand("interface", "the link: interface query (special tag N4 2), counters, last error");
    CLI::App* online = app.add_subcommand("online", "show or switch the online state (special tag N4 4)");
    std::string onlineState;
    online->add_option("state", onlineState, "0/off or 1/on");
    CLI::App* cfgw =
        app.add_subcommand("configwrite", "write settings through the configuration tag (special tag N4 3; "
                                          "the driver is started offline for it)");
    std::vector<std::string> cfgPairs;
    cfgw->add_option("pairs", cfgPairs, "KEY=VALUE ...")->required();
    CLI::App* prop = app.add_subcommand("prop", "get or set a status property: LOG (0/1) or LOGFILE (path)");
    std::string propName;
    std::vector<std::string> propValue;
    prop->add_option("name", propName, "LOG or LOGFILE")->required();
    prop->add_option("value", propValue, "new value")->expected(0, 1);
    CLI::App* config = app.add_subcommand(
        "config", "open the driver's settings dialog and save the result when accepted; with --render, write "
                  "a page of it to a PNG instead (no display needed)");
    std::string renderPath;
    int renderPage = 0;
    CLI::Option* renderOpt =
        config->add_option("--render", renderPath, "render the dialog to this PNG file; settings unchanged");
    config->add_option("--page", renderPage, "page to render: 0 Communication, 1 Modbus")
        ->check(CLI::Range(0, 99))
        ->needs(renderOpt)
        ->capture_default_str();
    CLI::App* settings = app.add_subcommand("settings", "create, show and change the settings file (-s)");
    settings->require_subcommand(1);
    CLI::App* sInit = settings->add_subcommand(
        "init", "create the file with the driver's defaults (plus the connection options)");
    bool force = false;
    sInit->add_flag("--force", force, "replace an existing file");
    CLI::App* sShow = settings->add_subcommand("show", "show every setting");
    CLI::App* sGet = settings->add_subcommand("get", "print one value exactly");
    std::string getKey;
    sGet->add_option("key", getKey, "setting name")->required();
    CLI::App* sSet = settings->add_subcommand("set", "set settings and save the file");
    std::vector<std::string> setPairs, setFiles;
    sSet->add_option("pairs", setPairs, "KEY=VALUE ...");
    sSet->add_option("-F,--from-file", setFiles, "KEY=PATH: the value is the whole file, byte for byte");
    CLI::App* sCheck = settings->add_subcommand(
        "check", "check every setting of the file against what the driver and its link take");
    CLI::App* sUpdate = settings->add_subcommand(
        "update", "pass the file through the driver (old key names are renamed) and save it");
    CLI::App* sFunctions =
        settings->add_subcommand("functions", "show the function table of Varnel.ConfigFile");

    // "--" before values such as -5 keeps them from being read as options. The values of write are
    // taken past their least count only without it (a rule of the option parser), and numbers are
    // values anyway, so it is dropped where everything after it is a number or no option at all.
    std::vector<std::string> args(argv + 1, argv + argc);
    // For "write 1 3 0 1 -- -5" the rest is a number and the dashes are dropped. With "-x" after
    // them they stay, because strtod does not reach the end of that text.
    const auto dashes = std::find(args.begin(), args.end(), "--");
    if (dashes != args.end() && std::all_of(dashes + 1, args.end(), [](const std::string& a) {
            char* end = nullptr;
            return a.empty() || a[0] != '-' || (std::strtod(a.c_str(), &end), end && *end == '\0');
        }))
        args.erase(dashes);
    // The parser takes a lone -0 after a command for a number; as mbpoll's flag it is meant anywhere.
    for (auto it = args.begin(); it != args.end() && *it != "--"; ++it)
        if (*it == "-0") *it = "--zero-based";
    std::reverse(args.begin(), args.end()); // the parser takes them last first
    // Parsing from a vector does not hand over argv[0], so the name for the usage text is set by
    // hand.
    app.name("mbhost");
    try {
        app.parse(args);
    } catch (const CLI::ParseError& e) {
        // exit() prints the help, the version or the error. Help and version give 0; all other
        // codes of the parser are folded into the one usage status that the footer documents.
        const int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }

    if (g.driverPath.empty()) g.driverPath = DefaultDriverPath();
    // Before any thread is started: the driver's threads and the command's never take a Ctrl-C.
    BlockStopSignals();
    try {
        const bool quick = !tableText.empty();
        std::vector<unsigned> slaves = {1};
        FunctionDef quickDef;
        // Both options change the settings of this run without saving them, so with any other
        // command they would have no visible effect. An App used as a condition tells whether its
        // command was on the command line.
        if ((quick || zeroBased) && !(*read || *write || *poll))
            throw std::runtime_error(std::string(quick ? "-t" : "-0") +
                                     " is for read, write and poll of this run (to save settings: "
                                     "--functions FILE, settings set KEY=VALUE)");
        g.tcpGiven = tcpOpt->count() > 0;
        g.serialGiven = serialOpt->count() > 0;
        if (quick) {
            const QuickTable q = ParseTableOption(tableText, orders);
            quickDef = q.def;
            if (q.hex) g.hex = true;
            if (single) {
                if (!*write) throw std::runtime_error("--single is for write");
                // Has to come before the definition is written out as table text below, because
                // the driver works from that text.
                UseSingleWrite(quickDef);
            }
            // A string's length is the device's business: say which one a bare "string" takes.
            if (!q.sizeGiven && quickDef.type == kString && (*read || *poll))
                std::fprintf(stderr,
                             "mbhost: -t %s reads strings of %u bytes (one register); give the size for "
                             "longer ones, e.g. -t %s:string:16\n",
                             tableText.c_str(), unsigned(quickDef.size),
                             tableText.substr(0, tableText.find(':')).c_str());
            // Without -a the list keeps its initial single entry, slave 1.
            if (!slaveText.empty()) slaves = ParseSlaveList(slaveText);
            // Quick access needs no special path in the driver: the one definition is written as
            // an ordinary function table and put into the run's settings. The rest of the program
            // then treats such a tag like any other.
            functext::Writer w;
            w.Add(quickDef);
            g.runSettings.emplace_back("Varnel.ConfigFile", w.Text());
        }
        if (zeroBased) g.runSettings.emplace_back("Varnel.Olderaddr", "0");
        // One tag per slave of -a at a Modbus address, read through the one definition of -t.
        auto quickTags = [&](const std::string& addressText, unsigned count, unsigned offset) {
            // With -a 1,3 and address 10 this gives two tags named "1@10" and "3@10". N3 stays 0,
            // and the function number is the one under which the definition was put into the
            // table.
            std::vector<TagSpec> out;
            const unsigned address = ParseU16(addressText, "address");
            for (unsigned slave : slaves) {
                TagSpec t;
                t.n1 = slave, t.n2 = kQuickFunction, t.n4 = address, t.count = count, t.offset = offset;
                t.table = TableName(quickDef);
                t.name = std::to_string(slave) + "@" + addressText;
                out.push_back(t);
            }
            return out;
        };
        // Reads four words from index at on without a bounds test; each caller has checked the
        // number of words first.
        auto plainTag = [](const std::vector<std::string>& f, size_t at) {
            TagSpec t;
            t.n1 = ParseU16(f[at], "N1"), t.n2 = ParseU16(f[at + 1], "N2");
            t.n3 = ParseU16(f[at + 2], "N3"), t.n4 = ParseU16(f[at + 3], "N4");
            t.name = f[at] + " " + f[at + 1] + " " + f[at + 2] + " " + f[at + 3];
            return t;
        };
        std::vector<TagSpec> tags;
        if (*read) {
            if (tagText.size() != (quick ? 1u : 4u))
                throw std::runtime_error(quick ? "with -t, read takes one Modbus ADDRESS (and -c COUNT)"
                                               : "read takes a tag: N1 N2 N3 N4 (or -t KIND and an ADDRESS)");
            // Both numbers are at most 65535 by their option ranges, so the sum cannot overflow
            // before it is compared.
            if (tag.offset + tag.count > 65535) throw std::runtime_error("offset + count beyond 65535");
            if (quick) {
                tags = quickTags(tagText[0], tag.count, tag.offset);
            } else {
                TagSpec t = plainTag(tagText, 0);
                t.count = tag.count, t.offset = tag.offset;
                tags.push_back(t);
            }
        }
        std::vector<std::string> writeValues;
        if (*write) {
            const size_t fields = quick ? 1 : 4;
            if (writeArgs.size() <= fields)
                throw std::runtime_error(quick ? "with -t, write takes a Modbus ADDRESS and the values"
                                               : "write takes a tag N1 N2 N3 N4 and the values");
            if (quick) {
                // Coils and holding registers can be written; the two input tables have no write
                // code and are refused before a driver is loaded.
                if (quickDef.writeCode == 0)
                    throw std::runtime_error(TableName(quickDef) + " cannot be written (Modbus has no write "
                                                                   "function for them)");
                // Exactly one slave is required, so a list such as 1-10 is refused instead of
                // being written one after the other. Slave 0 is allowed here as the broadcast.
                if (slaves.size() != 1)
                    throw std::runtime_error("write takes one slave in -a (0 broadcasts)");
                if (single && writeArgs.size() != 2)
                    throw std::runtime_error("--single writes one value (function 5 or 6 carry one element)");
                // Saved first because the next line replaces the whole record, including the
                // offset that the parser stored in it. The count set there is not used; CmdWrite
                // takes the number of values.
                const unsigned offset = tag.offset;
                tag = quickTags(writeArgs[0], 1, offset).front();
            } else {
                const unsigned offset = tag.offset;
                tag = plainTag(writeArgs, 0);
                tag.offset = offset;
            }
            // Everything after the address or the four numbers is a value. The size check above
            // guarantees at least one.
            writeValues.assign(writeArgs.begin() + static_cast<long>(fields), writeArgs.end());
        }
        if (*poll) {
            if (!tagFile.empty() && !pollArgs.empty())
                throw std::runtime_error("poll takes tags from -f FILE or from the command line, not both");
            if (quick) {
                if (pollArgs.empty())
                    throw std::runtime_error("with -t, poll takes one or more Modbus addresses");
                for (const std::string& a : pollArgs) {
                    const std::vector<TagSpec> more = quickTags(a, pollCount, 0);
                    tags.insert(tags.end(), more.begin(), more.end());
                }
            } else if (!pollArgs.empty()) {
                // One argument with a blank or a tab in it, such as "Temp 1 3 0 100", makes every
                // argument a tag line of its own. Otherwise the words are taken as numbers in
                // groups of four.
                bool lines = false;
                for (const std::string& a : pollArgs)
                    if (a.find_first_of(" \t") != std::string::npos) lines = true;
                if (lines) {
                    std::string text;
                    for (const std::string& a : pollArgs)
                        text += a + "\n";
                    tags = ParseTagLines(text, "the command line");
                } else {
                    // Refused as a whole when a group is incomplete, since one forgotten number
                    // would shift every tag after it.
                    if (pollArgs.size() % 4 != 0)
                        throw std::runtime_error("poll takes tags of four numbers, N1 N2 N3 N4 each (or one "
                                                 "quoted tag line per argument)");
                    for (size_t k = 0; k < pollArgs.size(); k += 4) {
                        TagSpec t = plainTag(pollArgs, k);
                        t.count = pollCount;
                        tags.push_back(t);
                    }
                }
            } else if (!tagFile.empty()) {
                tags = ReadTagFile(tagFile);
            } else {
                throw std::runtime_error("poll needs tags: -f FILE, -f - (standard input), N1 N2 N3 N4 ..., "
                                         "or -t KIND ADDRESS ...");
            }
        }

        // A command that talks to a device needs to be told which one: the driver's default (the
        // first serial port at 9600 8N1) is nobody's device in particular.
        const bool talks = *read || *write || *poll || *status || *events || *iface || *online || *prop;
        // A settings file counts as naming the link without a look at its contents. Of the
        // overrides, just those for the type, the device or the address count; a baud rate alone
        // does not say which device is meant.
        if (talks && g.settingsPath.empty() && !g.tcpGiven && !g.serialGiven && !NamesALink(g.overrides))
            throw std::runtime_error(
                "no link given: --tcp HOST[:PORT] for ModbusTCP, --serial DEVICE for Modbus "
                "RTU or ASCII, or -s FILE with saved settings");

        // Created after the arguments have passed their checks, since from here on the driver
        // library is in use.
        Session s(g);
        if (*info) {
            // Answered from the library's exports alone, without settings and without a start. The
            // name is tested for null before each use.
            const char* name = s.Drv().GetDriverName();
            char caps[16];
            std::snprintf(caps, sizeof caps, "0x%02X", s.Drv().GetCaps());
            if (WantJson(g))
                std::cout << ordered_json{{"name", name ? name : ""},
                                          {"caps", caps},
                                          {"driver", g.driverPath}}
                                 .dump()
                          << "\n";
            else
                std::cout << "driver:       " << g.driverPath << "\nname:         " << (name ? name : "")
                          << "\ncapabilities: " << caps << "\n";
            return kExitOk;
        }
        if (*settings) {
            if (g.settingsPath.empty())
                throw std::runtime_error("settings commands need a settings file: -s FILE");
            if (*sInit) {
                // An existing file is protected unless --force is given, because the write below
                // replaces it whole.
                if (!force && access(g.settingsPath.c_str(), F_OK) == 0)
                    throw std::runtime_error(g.settingsPath + " exists (use --force to replace it)");
                // A second session with the settings path cleared, so the values come from the
                // driver's defaults. With the path left in, --force would carry the contents of
                // the old file into the new one.
                GlobalOptions noFile = g;
                noFile.settingsPath.clear();
                Session fresh(noFile);
                const Settings st = fresh.LoadSettings(true);
                WriteSettingsFile(g.settingsPath, st);
                std::cout << "created " << g.settingsPath << " with " << st.size() << " settings\n";
                return kExitOk;
            }
            Settings st = s.LoadSettings(false);
            if (*sShow) {
                PrintSettings(st, g.format);
            } else if (*sGet) {
                // Prints the value as it is, without the escapes that show uses, followed by one
                // line feed.
                const std::string* v = FindSetting(st, getKey);
                if (!v) throw std::runtime_error("no setting " + getKey + " in " + g.settingsPath);
                std::cout << *v << "\n";
            } else if (*sSet) {
                if (setPairs.empty() && setFiles.empty() && g.tcp.empty() && g.serial.empty() &&
                    g.overrides.empty() && g.functionsFile.empty() && g.mode.empty() && !g.baud &&
                    g.parity.empty() && !g.timeoutMs && !g.dataBits && !g.stopBits && g.retries < 0 &&
                    g.baud == -1 && g.turnaroundMs < 0)
                    throw std::runtime_error(
                        "settings set needs KEY=VALUE pairs, -F KEY=PATH or connection options");
                // Loaded with the connection options and overrides of this run, which is how they
                // get into the file. The KEY=VALUE pairs are applied afterwards and therefore win
                // where both set the same key.
                st = s.LoadSettings(true);
                for (const std::string& kv : setPairs) {
                    const size_t eq = kv.find('=');
                    if (eq == std::string::npos || eq == 0)
                        throw std::runtime_error("expected KEY=VALUE, got '" + kv + "'");
                    s.CheckedPut(st, kv.substr(0, eq), kv.substr(eq + 1));
                }
                // Applied after the pairs, so for a key given both ways the file's contents are
                // what is saved.
                for (const std::string& kv : setFiles) {
                    const size_t eq = kv.find('=');
                    if (eq == std::string::npos || eq == 0)
                        throw std::runtime_error("expected KEY=PATH, got '" + kv + "'");
                    const std::string text = ReadWholeFile(kv.substr(eq + 1));
                    // A NUL would end the text early wherever it is read as a C string, so part of
                    // the file would be lost without a word.
                    if (text.find('\0') != std::string::npos)
                        throw std::runtime_error(kv.substr(eq + 1) + " holds a NUL byte");
                    try {
                        // CheckedPut complains about the value; the catch puts the path in front
                        // so that the user knows which file it came from.
                        s.CheckedPut(st, kv.substr(0, eq), text);
                    } catch (const std::runtime_error& e) {
                        throw std::runtime_error(kv.substr(eq + 1) + ": " + e.what());
                    }
                }
                // Checked once at the end on the combined settings, because mode, device and
                // address belong together and may all change in one command. Nothing has been
                // written yet, so a refusal here or in the loops above leaves the file as it was.
                if (const std::string why = LinkProblem(st); !why.empty() && !g.noCheck)
                    throw std::runtime_error(why);
                WriteSettingsFile(g.settingsPath, st);
                std::cout << "saved " << g.settingsPath << "\n";
            } else if (*sCheck) {
                // Collects every problem instead of stopping at the first, so one run shows all
                // that has to be changed.
                const std::vector<std::string> problems = CheckSettings(st);
                for (const std::string& p : problems)
                    std::fprintf(stderr, "mbhost: %s: %s\n", g.settingsPath.c_str(), p.c_str());
                if (!problems.empty()) return kExitUsage;
                std::cout << g.settingsPath << ": every setting is one the driver takes\n";
            } else if (*sUpdate) {
                // The driver gets the settings as a value that it may change, and the same value
                // is then read back and saved. The comparison with st decides between "unchanged"
                // and "updated by the driver".
                HVALUE h = s.MakeSettingsValue(st);
                Value hold(s.Api(), h);
                s.Drv().SetSettingsHandle(h);
                Settings back;
                if (!s.ReadSettingsValue(h, back))
                    throw std::runtime_error("the driver left settings that are not Name=Value texts");
                // Takes the handle away from the driver before hold goes out of scope at the end
                // of this branch.
                s.Drv().SetSettingsHandle(0);
                WriteSettingsFile(g.settingsPath, back);
                std::cout << "saved " << g.settingsPath
                          << (back == st ? " (unchanged)" : " (updated by the driver)") << "\n";
            } else if (*sFunctions) {
                // A file without this setting is treated like one with an empty table text.
                const std::string* t = FindSetting(st, "Varnel.ConfigFile");
                PrintFunctions(ParseFunctionTable(t ? *t : std::string(), "Varnel.ConfigFile", false),
                               g.format);
            }
            return kExitOk;
        }

        const Settings st = s.LoadSettings(true);
        // Tags the driver would refuse for their address alone are refused here, before a start.
        const std::string* older = FindSetting(st, "Varnel.Olderaddr");
        // The tag of a write is kept apart from the list used by read and poll, so it is added to
        // a copy here and all of them pass the same tests.
        std::vector<TagSpec> checked = tags;
        if (*write) checked.push_back(tag);
        for (const TagSpec& t : checked) {
            // The status tag has no Modbus address, and its N4 of 0 is normal.
            if (t.n2 == DRV_N2_SLAVE_STATUS) continue;
            // Applies when the setting is present and is 1 apart from blanks around it. With -0
            // the run's settings hold 0 instead, and address 0 is accepted.
            if (t.n4 == 0 && older && halvex_settings::TrimBlanks(*older) == "1")
                throw std::runtime_error(t.name + ": address 0 does not exist while addresses count from 1 "
                                                  "(Varnel.Olderaddr 1, as in 40001); -0 counts them from 0");
            // Over ModbusTCP unit 0 is read like any unit (many devices answer only 0 or 255).
            const std::string* mode = FindSetting(st, "Varnel.ModbusMode");
            // The setting may hold a name or a number; StoredValue brings both to the number as
            // text, where 2 is the TCP framing.
            const bool tcpFraming = mode && StoredValue("Varnel.ModbusMode", *mode) == "2";
            // With the default slave address in use, N1 names no unit at all.
            const std::string* useDefault = FindSetting(st, "Varnel.UseDefaultSlaveAddress");
            const bool defaultSlave =
                useDefault && std::atoi(halvex_settings::TrimBlanks(*useDefault).c_str()) != 0;
            // A read from unit 0 is refused when RTU or ASCII framing is in use and N1 really
            // selects the unit. A write is let through, since a broadcast is a legitimate write.
            if (t.n1 == 0 && !*write && !tcpFraming && !defaultSlave)
                throw std::runtime_error(t.name + ": slave 0 is the broadcast of a serial line, which nobody "
                                                  "answers");
        }
        if (*config) {
            // The driver runs offline with mbhost's own log; the dialog shows the settings as the
            // user has them, and the picture too.
            if (!s.Start(st, true)) return kExitUsage;
            // Comes after the start, so the values handed over here are the ones the dialog shows.
            s.HandSettings(st);
            // A modal dialog never looks at a stop flag: Ctrl-C and SIGTERM end mbhost as usual,
            // before anything is saved.
            UnblockStopSignals();
            const int rc = renderPath.empty() ? CmdDialog(s) : CmdRender(s, renderPath, renderPage);
            s.Stop();
            std::cout.flush();
            return rc;
        }
        // Every command that talks to the driver runs where Ctrl-C cannot wait for it.
        PollProgress progress;
        // Runs the chosen command from start to stop and returns its exit status. It catches its
        // own exceptions because it is handed to RunInterruptible, and the catch of main is not
        // meant to be reached from there.
        const auto command = [&]() -> int {
            try {
                // The second argument starts the driver offline, which among these commands is
                // wanted just for configwrite.
                if (!s.Start(st, bool(*cfgw))) return kExitUsage;
                int rc = kExitOk;
                if (*read)
                    rc = CmdReadAll(s, tags);
                else if (*write)
                    rc = CmdWrite(s, tag, writeValues);
                else if (*poll)
                    rc = CmdPoll(s, tags, intervalMs, cycles, progress);
                else if (*status)
                    rc = CmdStatus(s, statusSlave, statusClear);
                else if (*events)
                    rc = CmdEvents(s);
                else if (*iface)
                    rc = CmdInterface(s);
                else if (*online)
                    rc = CmdOnline(s, onlineState);
                else if (*cfgw)
                    rc = CmdConfigWrite(s, cfgPairs);
                else if (*prop)
                    rc = CmdProp(s, propName, propValue);
                s.Stop();
                std::cout.flush();
                return rc;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "mbhost: %s\n", e.what());
                return int(kExitUsage);
            }
        };
        // The request under way is not waited for: what has been counted is what is printed.
        const auto onStop = [&](int) {
            {
                // Waits until a row being printed is complete; the poll releases the lock before
                // each request, so a slow device does not hold this up.
                std::lock_guard<std::mutex> hold(progress.lock);
                // Uses the counters last seen instead of asking for new ones, because a request
                // may still be under way. Other commands leave the pointer null and get no
                // summary.
                if (progress.tags) PrintPollSummary(g, progress, s.LastCounters());
            }
            std::fprintf(stderr, "mbhost: interrupted\n");
            s.Abandon();
        };
        // progress, tags and the session are used by reference in both functions, so they have to
        // live in this scope until the call has returned.
        return RunInterruptible(command, onStop);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mbhost: %s\n", e.what());
        return kExitUsage;
    }
}
