// The settings bag: reading settings values, look-ups, number parsing, changes, bulk stores,
// renames, the copy back into a value, and the kit's standard settings.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "halvex.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Owns one value handle for a scope and releases it on every way out, including the early return
// of a failed ASSERT. Copying is deleted because two owners would release the same handle twice.
class Ref {
  public:
    Ref() : m_h(hvCreate()) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { hvRelease(m_h); }
    // Lets a Ref be passed straight to the hv functions and to CConfigData. The handle is only
    // lent: it must not be released by the receiver or used after the Ref is gone.
    operator HVALUE() const { return m_h; }

  private:
    HVALUE m_h;
};

// A type-138 value of text elements; a null text leaves that element an integer.
void Fill(HVALUE h, const std::vector<const char*>& texts) {
    // The array gets its full size first, then each element is set by index. Count and index are
    // 16 bits wide, so at most 65535 texts fit. A failed ASSERT in here returns from Fill only;
    // the calling test goes on.
    ASSERT_TRUE(hvDim(h, HV_TYPE_VARIANT_ARRAY, uint16_t(texts.size())));
    for (size_t i = 0; i < texts.size(); ++i) {
        if (texts[i])
            ASSERT_TRUE(hvSetElemStr(h, uint16_t(i), texts[i]));
        else
            ASSERT_TRUE(hvSetElemI32(h, uint16_t(i), 5));
    }
}

// Lists the settings by position with their stored spelling, so comparing two results checks order
// and letter case as well as values.
Pairs Entries(const CConfigData& c) {
    Pairs p;
    for (size_t i = 0; i < c.Count(); ++i)
        p.emplace_back(c.NameAt(i), c.ValueAt(i));
    return p;
}

std::vector<std::string> Texts(HVALUE h) {
    std::vector<std::string> t;
    for (uint16_t i = 0; i < hvGetCount(h); ++i) {
        const char* s = nullptr;
        // An element that is no text, or yields a null pointer, becomes a marker. The comparison
        // then fails readably instead of building a std::string from null, which is undefined.
        t.push_back(hvGetElemStr(h, i, &s) && s ? s : "<not text>");
    }
    return t;
}

// ---------------------------------------------------------------------------------------------

TEST(ConfigFromValue, ElementTable) {
    struct Case {
        const char* name;
        std::vector<const char*> texts;
        Pairs expect;
    };
    // An element is split at its first '=' only: "K=a=b=c" becomes name K with value a=b=c.
    // Reading is lenient and drops elements it cannot use, whereas PutBulk refuses the whole array
    // for the same faults.
    const Case cases[] = {
        {"plain, order kept", {"B=2", "A=1", "C="}, {{"B", "2"}, {"A", "1"}, {"C", ""}}},
        {"value holds '=', CR and LF",
         {"Varnel.ConfigFile=[Functions]\r\n1=3,16,4\r\n", "K=a=b=c"},
         {{"Varnel.ConfigFile", "[Functions]\r\n1=3,16,4\r\n"}, {"K", "a=b=c"}}},
        {"no '=' and empty names are no settings", {"lonely", "=value", "A=1"}, {{"A", "1"}}},
        {"non-text element skipped", {"A=1", nullptr, "B=2"}, {{"A", "1"}, {"B", "2"}}},
        {"name seen again: first place, later value", {"Key=1", "X=0", "KEY=2"}, {{"Key", "2"}, {"X", "0"}}},
        {"blanks are part of names and values", {" A = 1 "}, {{" A ", " 1 "}}},
        {"zero elements", {}, {}},
    };
    for (const Case& c : cases) {
        Ref h;
        Fill(h, c.texts);
        CConfigData bag(h);
        EXPECT_EQ(Entries(bag), c.expect) << c.name;
        EXPECT_EQ(bag.IsEmpty(), c.expect.empty()) << c.name;
    }
}

TEST(ConfigFromValue, ValuesThatAreNoSettingsArrayGiveAnEmptyBag) {
    // The lambdas capture nothing, so they convert to plain function pointers and fit in one
    // table. The "released" row does nothing here; the loop recognises it by its name.
    const std::vector<std::pair<const char*, void (*)(HVALUE)>> values = {
        {"empty value", [](HVALUE) {}},
        {"integer", [](HVALUE h) { hvSetInt(h, 3); }},
        {"text", [](HVALUE h) { hvSetStr(h, "A=1"); }},
        {"value array", [](HVALUE h) { hvDim(h, HV_TYPE_VALUE_ARRAY, 0); }},
        {"released", [](HVALUE) {}},
    };
    for (const auto& v : values) {
        HVALUE h = hvCreate();
        v.second(h);
        // Released before the bag reads it, so the constructor is given a handle that is no longer
        // valid and must still produce an empty bag.
        if (std::string(v.first) == "released") hvRelease(h);
        CConfigData bag(h);
        EXPECT_TRUE(bag.IsEmpty()) << v.first;
        // The "released" row gave its handle back above; a second release here would be one too
        // many.
        if (std::string(v.first) != "released") hvRelease(h);
    }
    CConfigData none(HVALUE(0));
    EXPECT_TRUE(none.IsEmpty());
}

// ---------------------------------------------------------------------------------------------

TEST(ConfigLookup, NamesIgnoreCaseAndKeepTheirSpelling) {
    CConfigData bag;
    ASSERT_TRUE(bag.PutStr("IO.Ethernet.MainIP", "10.0.0.1"));
    EXPECT_TRUE(bag.PropertyExists("io.ethernet.mainip"));
    // The whole name has to match; a stored name that is merely a prefix of the one asked for does
    // not count.
    EXPECT_FALSE(bag.PropertyExists("IO.Ethernet.MainIP2"));
    EXPECT_FALSE(bag.PropertyExists(nullptr));
    CString v;
    bag.GetStr("IO.ETHERNET.MAINIP", v);
    EXPECT_STREQ(v, "10.0.0.1");
    // Writing under another spelling finds the same setting: the value changes, the first spelling
    // stays and no second entry appears.
    ASSERT_TRUE(bag.PutStr("io.ethernet.mainip", "10.0.0.2"));
    EXPECT_EQ(Entries(bag), (Pairs{{"IO.Ethernet.MainIP", "10.0.0.2"}}));
}

TEST(ConfigLookup, MissingKeysGiveTheDefault) {
    CConfigData bag;
    // Holds a text beforehand to show that GetStr overwrites its output even when the key is
    // missing, with an empty text unless a default is given.
    CString v = "old";
    bag.GetStr("Nothing", v);
    EXPECT_STREQ(v, "");
    bag.GetStr("Nothing", v, "fallback");
    EXPECT_STREQ(v, "fallback");
    EXPECT_EQ(bag.GetInt("Nothing", -3), -3);
    EXPECT_EQ(bag.GetUInt("Nothing", 8u), 8u);
    // A null name is treated like a missing key.
    EXPECT_EQ(bag.GetInt(nullptr, 4), 4);
}

// The whole text must be a number within the range of the type asked for, otherwise the caller's
// default is returned; nothing is clamped or cut short. Each row gives the signed and the unsigned
// outcome separately, because the two ranges differ.
TEST(ConfigLookup, NumberParsingTable) {
    struct Case {
        const char* text;
        bool intOk;
        int32_t i;
        bool uintOk;
        uint32_t u;
    };
    // 2147483648 is one above the largest int32_t, so GetInt falls back while GetUInt returns it;
    // -5 is the reverse. Blanks and tabs around the number are tolerated, but a line end is not,
    // nor is a blank after the sign. Where a flag is false, the 0 beside it is a filler and is not
    // compared.
    const Case cases[] = {
        {"12", true, 12, true, 12},
        {"0", true, 0, true, 0},
        {"-5", true, -5, false, 0},
        {"+7", true, 7, true, 7},
        {" 42\t", true, 42, true, 42},
        {"007", true, 7, true, 7},
        {"2147483647", true, 2147483647, true, 2147483647u},
        {"-2147483648", true, INT32_MIN, false, 0},
        {"2147483648", false, 0, true, 2147483648u},
        {"4294967295", false, 0, true, 4294967295u},
        {"4294967296", false, 0, false, 0},
        {"99999999999999999999999", false, 0, false, 0},
        {"", false, 0, false, 0},
        {" ", false, 0, false, 0},
        {"-", false, 0, false, 0},
        {"12abc", false, 0, false, 0},
        {"1 2", false, 0, false, 0},
        {"1.5", false, 0, false, 0},
        {"0x10", false, 0, false, 0},
        {"- 3", false, 0, false, 0},
        {"--3", false, 0, false, 0},
        {"Serial", false, 0, false, 0},
        {"5\r\n", false, 0, false, 0},
    };
    for (const Case& c : cases) {
        CConfigData bag;
        bag.PutStr("N", c.text);
        // The defaults -99 and 777 are no row's parsed result, so a fallback cannot be mistaken
        // for a number that was read.
        EXPECT_EQ(bag.GetInt("N", -99), c.intOk ? c.i : -99) << "'" << c.text << "'";
        EXPECT_EQ(bag.GetUInt("N", 777u), c.uintOk ? c.u : 777u) << "'" << c.text << "'";
    }
}

TEST(ConfigChange, PutFormatsAndReplacesInPlaceOrAppends) {
    CConfigData bag;
    ASSERT_TRUE(bag.PutInt("A", -12));
    ASSERT_TRUE(bag.PutUInt("B", 4294967295u));
    ASSERT_TRUE(bag.PutStr("C", "text"));
    // Replaces "A" at position 0 despite the other case; appending would have left four settings.
    ASSERT_TRUE(bag.PutInt("a", 3));
    EXPECT_EQ(Entries(bag), (Pairs{{"A", "3"}, {"B", "4294967295"}, {"C", "text"}}));
    EXPECT_EQ(bag.GetInt("B", 1), 1); // beyond the signed range
    EXPECT_EQ(bag.GetUInt("B", 1), 4294967295u);
}

TEST(ConfigChange, UnstorableNamesAndNullTextsAreRefused) {
    CConfigData bag;
    bag.PutStr("Keep", "1");
    EXPECT_FALSE(bag.PutStr("", "x"));
    EXPECT_FALSE(bag.PutStr(nullptr, "x"));
    // A '=' in a name could not survive storage as "name=value": "A=B" with 1 would be written
    // "A=B=1" and read back as A with value "B=1".
    EXPECT_FALSE(bag.PutInt("A=B", 1));
    // A null text is refused and does not clear the setting; the old value 1 stays.
    EXPECT_FALSE(bag.PutStr("Keep", nullptr));
    EXPECT_EQ(Entries(bag), (Pairs{{"Keep", "1"}}));
}

TEST(ConfigChange, Remove) {
    CConfigData bag;
    bag.PutStr("A", "1");
    bag.PutStr("B", "2");
    bag.PutStr("C", "3");
    EXPECT_TRUE(bag.Remove("b"));
    // The result tells whether something was removed. The first call took B out through its
    // lower-case name, so there is nothing left for the second.
    EXPECT_FALSE(bag.Remove("B"));
    EXPECT_EQ(Entries(bag), (Pairs{{"A", "1"}, {"C", "3"}}));
}

// A rename changes the name only: value and position stay. A refused rename must leave the bag as
// it was, which is why the failing rows expect the start list.
TEST(ConfigChange, RenameTable) {
    struct Case {
        const char* from;
        const char* to;
        bool ok;
        Pairs expect;
    };
    const Pairs start = {{"IO.msTimeout", "300"}, {"IO.Type", "Serial"}, {"IO.RecoverPeriod", "5"}};
    // Changing only the case of a name is allowed, since the setting would clash with nothing but
    // itself. Taking the name of a different setting is refused, whatever its case.
    const Case cases[] = {
        {"IO.msTimeout",
         "IO.TimeoutMs",
         true,
         {{"IO.TimeoutMs", "300"}, {"IO.Type", "Serial"}, {"IO.RecoverPeriod", "5"}}},
        {"io.mstimeout",
         "IO.TimeoutMs",
         true,
         {{"IO.TimeoutMs", "300"}, {"IO.Type", "Serial"}, {"IO.RecoverPeriod", "5"}}},
        {"IO.Type",
         "IO.TYPE",
         true,
         {{"IO.msTimeout", "300"}, {"IO.TYPE", "Serial"}, {"IO.RecoverPeriod", "5"}}},
        {"IO.Missing", "IO.Other", false, start},
        {"IO.msTimeout", "io.type", false, start}, // would make two settings of one name
        {"IO.msTimeout", "", false, start},
        {"IO.msTimeout", "A=B", false, start},
        {"IO.msTimeout", nullptr, false, start},
    };
    for (const Case& c : cases) {
        CConfigData bag;
        for (const auto& kv : start)
            bag.PutStr(kv.first.c_str(), kv.second.c_str());
        EXPECT_EQ(bag.RenameProperty(c.from, c.to), c.ok) << c.from << " -> " << (c.to ? c.to : "null");
        EXPECT_EQ(Entries(bag), c.expect) << c.from << " -> " << (c.to ? c.to : "null");
    }
}

// ---------------------------------------------------------------------------------------------

TEST(ConfigBulk, StoresAllAndListsChangedAndNewNames) {
    CConfigData bag;
    bag.PutStr("IO.Type", "Serial");
    bag.PutUInt("IO.TimeoutMs", 1000);
    bag.PutUInt("IO.Retries", 0);
    Ref h;
    // Covers a new value under another spelling, an unchanged value, a new name, and a name stored
    // twice. IO.Retries goes from 0 to 2 and back to 0, so changes have to be judged by the value
    // before the store against the one at its end, not element by element.
    Fill(h, {"io.type=Ethernet", "IO.TimeoutMs=1000", "IO.Ethernet.MainPort=1502", "IO.Retries=2",
             "IO.RETRIES=0"});
    CString message;
    CStringArray names;
    // An entry left over from earlier use; the list compared below has no room for it, so PutBulk
    // must empty the list first.
    names.Add("stale");
    ASSERT_TRUE(bag.PutBulk(h, message, names));
    EXPECT_STREQ(message, "");
    std::vector<std::string> listed;
    for (int i = 0; i < names.GetSize(); ++i)
        listed.push_back(names[i].str());
    // The stored spelling is listed; a setting that ends at its old value has not changed.
    EXPECT_EQ(listed, (std::vector<std::string>{"IO.Type", "IO.Ethernet.MainPort"}));
    EXPECT_EQ(Entries(bag), (Pairs{{"IO.Type", "Ethernet"},
                                   {"IO.TimeoutMs", "1000"},
                                   {"IO.Retries", "0"},
                                   {"IO.Ethernet.MainPort", "1502"}}));
}

// The whole array has to be checked before anything is stored. Each case begins with the valid
// "A=9", which a store working element by element would already have applied when it met the bad
// one.
TEST(ConfigBulk, ABadElementStoresNothingAndIsNamed) {
    struct Case {
        const char* name;
        std::vector<const char*> texts;
        const char* mentioned;
    };
    // The last column is the zero-based index of the bad element, which the message must contain:
    // "garbage" is the third element, so 2.
    const Case cases[] = {
        {"no '='", {"A=9", "B=8", "garbage"}, "2"},
        {"empty name", {"A=9", "=8"}, "1"},
        {"not a text", {"A=9", nullptr, "B=8"}, "1"},
    };
    for (const Case& c : cases) {
        CConfigData bag;
        bag.PutStr("A", "1");
        const Pairs before = Entries(bag);
        Ref h;
        Fill(h, c.texts);
        CString message;
        CStringArray names;
        EXPECT_FALSE(bag.PutBulk(h, message, names)) << c.name;
        EXPECT_EQ(Entries(bag), before) << c.name;
        // The list of changed names must not mention A either, as its new value was never stored.
        EXPECT_EQ(names.GetSize(), 0) << c.name;
        EXPECT_NE(message.str().find(c.mentioned), std::string::npos) << c.name << ": " << message.c_str();
    }
}

TEST(ConfigBulk, ValuesThatAreNoArrayAreRefusedAndEmptyArraysChangeNothing) {
    CConfigData bag;
    bag.PutStr("A", "1");
    // The unary plus turns each lambda into a plain function pointer. Without it the two have
    // different types and the loop's list could not be deduced. The first leaves the value
    // untouched, the second makes it a text.
    for (auto fill : {+[](HVALUE) {}, +[](HVALUE h) { hvSetStr(h, "A=2"); }}) {
        Ref h;
        fill(h);
        CString message;
        CStringArray names;
        EXPECT_FALSE(bag.PutBulk(h, message, names));
        EXPECT_FALSE(message.IsEmpty());
    }
    // An array without elements is a valid request with nothing to do, unlike the untouched value
    // above, which is no array at all.
    Ref empty;
    hvDim(empty, HV_TYPE_VARIANT_ARRAY, 0);
    CString message;
    CStringArray names;
    EXPECT_TRUE(bag.PutBulk(empty, message, names));
    EXPECT_EQ(names.GetSize(), 0);
    EXPECT_EQ(Entries(bag), (Pairs{{"A", "1"}}));
}

// A bag of tens of thousands of settings: the index of names must follow every change (reads with
// repeated names, replacements, renames, removals, bulk stores) and the order must stay.
TEST(ConfigLarge, SixtyFiveThousandSettingsStayFoundAndInOrder) {
    // Close to the 65535 limit of the 16-bit counts and indexes used for value elements, with room
    // left for the extra one in the bulk store.
    const uint16_t n = 65000;
    auto name = [](unsigned i) { return "Key." + std::to_string(i); };
    std::vector<std::string> texts;
    for (unsigned i = 0; i < n; ++i)
        texts.push_back(name(i) + "=" + std::to_string(i));
    // The last element names the first setting again, in other case: it takes the later value.
    texts.back() = "KEY.0=first again";
    Ref h;
    ASSERT_TRUE(hvDim(h, HV_TYPE_VARIANT_ARRAY, n));
    for (uint16_t i = 0; i < n; ++i)
        ASSERT_TRUE(hvSetElemStr(h, i, texts[i].c_str()));

    CConfigData bag(h);
    // One fewer than the elements, because the last one reused the name of the first. Key.64999
    // therefore never exists, and the loops below stop at Key.64998.
    ASSERT_EQ(bag.Count(), size_t(n) - 1);
    CString v;
    bag.GetStr("key.0", v);
    EXPECT_STREQ(v, "first again");
    for (unsigned i = 1; i + 1 < n; ++i)
        ASSERT_EQ(bag.GetInt(name(i).c_str(), -1), int32_t(i)) << i;

    // Everything behind the removed setting moves up one place, so index entries for later names
    // have to move too. If they did not, a look-up would return the value of a neighbour; the loop
    // from 21 on would notice.
    ASSERT_TRUE(bag.Remove("key.10"));
    ASSERT_TRUE(bag.RenameProperty("Key.20", "Renamed.20"));
    EXPECT_FALSE(bag.PropertyExists("Key.10"));
    EXPECT_FALSE(bag.PropertyExists("Key.20"));
    EXPECT_EQ(bag.GetInt("renamed.20", -1), 20);
    EXPECT_EQ(bag.NameAt(19), "Renamed.20"); // in place, one position earlier after the removal
    for (unsigned i = 21; i + 1 < n; ++i)
        ASSERT_EQ(bag.GetInt(name(i).c_str(), -1), int32_t(i)) << i;

    // From Key.100 on, every even setting changes and the odd ones keep their value; one new name
    // comes last.
    const uint16_t changed = uint16_t(n - 1 - 100);
    Ref bulk;
    // changed is 65000 - 1 - 100 = 64899, the number of settings from Key.100 to Key.64998. One
    // more element is reserved for the new name.
    ASSERT_TRUE(hvDim(bulk, HV_TYPE_VARIANT_ARRAY, uint16_t(changed + 1)));
    std::vector<std::string> expected;
    for (unsigned i = 100; i + 1 < n; ++i) {
        // Key.100 becomes 1000100, while Key.101 is sent with the 101 it already has and must not
        // be listed.
        const std::string t = name(i) + "=" + std::to_string(i % 2 ? i : i + 1000000);
        ASSERT_TRUE(hvSetElemStr(bulk, uint16_t(i - 100), t.c_str()));
        // Collected in the order of the array, because the list from PutBulk is compared position
        // by position.
        if (i % 2 == 0) expected.push_back(name(i));
    }
    // The settings fill indexes 0 to changed - 1, so this is the last element.
    ASSERT_TRUE(hvSetElemStr(bulk, changed, "New.Key=1"));
    expected.push_back("New.Key");
    CString message;
    CStringArray names;
    ASSERT_TRUE(bag.PutBulk(bulk, message, names));
    std::vector<std::string> listed;
    for (int i = 0; i < names.GetSize(); ++i)
        listed.push_back(names[i].str());
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(bag.GetInt("key.100", -1), 1000100);
    EXPECT_EQ(bag.GetInt("key.101", -1), 101);
    EXPECT_EQ(bag.GetInt("new.key", -1), 1);

    // Copies the changed bag out and reads it back, which shows that names, values and order still
    // agree after the removal, the rename and the bulk store.
    Ref back;
    ASSERT_TRUE(bag.CopyToHVALUE(back));
    EXPECT_EQ(Entries(CConfigData(back)), Entries(bag));
}

// ---------------------------------------------------------------------------------------------

TEST(ConfigCopy, RoundTripThroughAValueKeepsEverything) {
    CConfigData bag;
    bag.PutStr("IO.Type", "Ethernet");
    // Line ends and further '=' signs inside a value must come through the "name=value" form
    // unchanged; only the first '=' separates.
    bag.PutStr("Varnel.ConfigFile", "[Functions]\r\n1=3,16,4,0,0,0,0\r\n2=a=b\r\n");
    bag.PutStr("Empty", "");
    bag.PutInt("Neg", -1);
    Ref h;
    // Whatever the value held before is replaced, elements included.
    hvDim(h, HV_TYPE_VALUE_ARRAY, 0);
    Ref child;
    // Gives the old array a child, so the copy has to replace a value that holds elements of
    // another kind.
    hvAppend(h, child);
    ASSERT_TRUE(bag.CopyToHVALUE(h));
    EXPECT_EQ(Texts(h),
              (std::vector<std::string>{"IO.Type=Ethernet",
                                        "Varnel.ConfigFile=[Functions]\r\n1=3,16,4,0,0,0,0\r\n2=a=b\r\n",
                                        "Empty=", "Neg=-1"}));
    CConfigData back(h);
    EXPECT_EQ(Entries(back), Entries(bag));

    // Copied into the value that still holds four texts. The result must be an array with no
    // elements, neither the old content nor an empty value that is no array.
    CConfigData emptyBag;
    ASSERT_TRUE(emptyBag.CopyToHVALUE(h));
    EXPECT_EQ(hvIsArray(h), 1);
    EXPECT_EQ(hvGetCount(h), 0u);

    // Released before use: the copy must report failure for a handle that is no longer valid.
    const HVALUE dead = hvCreate();
    hvRelease(dead);
    EXPECT_FALSE(bag.CopyToHVALUE(dead));
}

// ---------------------------------------------------------------------------------------------

TEST(StandardSettings, WrittenInOrderWithTheirDefaults) {
    // The comparison covers order and exact text, so adding, moving or changing a standard setting
    // means changing this list as well.
    const Pairs expected = {
        {"IO.Type", "Serial"},
        {"IO.TimeoutMs", "1000"},
        {"IO.StartOffline", "0"},
        {"IO.RecoverPeriodSec", "10"},
        {"IO.InactivityPeriodSec", "0"},
        {"IO.Retries", "0"},
        {"IO.Serial.Port", "1"},
        {"IO.Serial.Device", ""},
        {"IO.Serial.Baudrate", "9600"},
        {"IO.Serial.DataBits", "8"},
        {"IO.Serial.Parity", "0"},
        {"IO.Serial.StopBits", "0"},
        {"IO.Serial.DelayBeforeMs", "0"},
        {"IO.Serial.DelayAfterMs", "0"},
        {"IO.Serial.CTSTimeoutMs", "0"},
        {"IO.Ethernet.MainIP", "127.0.0.1"},
        {"IO.Ethernet.MainPort", "502"},
        {"IO.Ethernet.BackupIP", ""},
        {"IO.Ethernet.BackupPort", "502"},
        {"IO.Ethernet.PingTimeoutMs", "1000"},
        {"IO.TransferTimeoutMs", "5000"},
        {"IO.Log.Enable", "0"},
        {"IO.Log.Filename", ""},
    };
    CConfigData bag;
    IOLoadStandardSettings(bag);
    EXPECT_EQ(Entries(bag), expected);

    // Over existing settings: replaced in place, others kept.
    CConfigData mixed;
    // Put in first so that it stays at position 0; the standard settings have no such name and
    // must leave it alone.
    mixed.PutStr("Varnel.ModbusMode", "1");
    mixed.PutStr("io.type", "Ethernet");
    IOLoadStandardSettings(mixed);
    EXPECT_EQ(mixed.NameAt(0), "Varnel.ModbusMode");
    // The existing spelling survives although the standard list writes IO.Type; only the value is
    // replaced.
    EXPECT_EQ(mixed.NameAt(1), "io.type");
    EXPECT_EQ(mixed.ValueAt(1), "Serial");
    // Two settings were there and 23 are loaded, but io.type is common to both: 2 + 23 - 1 = 24.
    EXPECT_EQ(mixed.Count(), expected.size() + 1);
}

TEST(StandardSettings, VersionTextIsOneLine) {
    const std::string v = IOGetKitVersionString();
    EXPECT_FALSE(v.empty());
    // npos means that no line feed was found anywhere in the text.
    EXPECT_EQ(v.find('\n'), std::string::npos);
}

} // namespace
