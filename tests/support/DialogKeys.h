// What the keyboard does on the settings dialog's pages, the same on every platform: the controls
// Tab reaches, in order, and the mnemonics. The Qt tests and the Windows host both check them.
#pragma once

#include <string>
#include <vector>

namespace dialogkeys {

// Control ids of the two pages, as their templates give them.
enum {
    KIT_TYPE = 1101,
    KIT_PORT,
    KIT_DEVICE,
    KIT_BAUD,
    KIT_DATABITS,
    KIT_PARITY,
    KIT_STOPBITS,
    KIT_DELAYBEFORE,
    KIT_DELAYAFTER,
    KIT_CTSTIMEOUT,
    KIT_MAINIP,
    KIT_MAINPORT,
    KIT_BACKUPIP,
    KIT_BACKUPPORT,
    KIT_PINGTIMEOUT,
    KIT_BYTETIMEOUT,
    KIT_TRANSFERTIMEOUT,
    KIT_RETRIES,
    KIT_STARTOFFLINE,
    KIT_RECOVER,
    KIT_INACTIVITY,
    KIT_LOGENABLE,
    KIT_LOGFILE,
    KIT_LOGBROWSE,

    MB_LIST = 1008,
    MB_OLDER = 1009,
    MB_FUNCTION = 1010,
    MB_READ = 1011,
    MB_WRITE = 1012,
    MB_DATA = 1013,
    MB_SIZE = 1014,
    MB_ADD = 1015,
    MB_EDIT = 1016,
    MB_REMOVE = 1017,
    MB_REV_FRAME = 1018,
    MB_SWAP_BYTE = 1019,
    MB_SWAP_WORD = 1020,
    MB_SWAP_DWORD = 1021,
    MB_EDITOR_OK = 1023,
    MB_EDITOR_CANCEL = 1024,
    MB_IMPORT = 1031,
    MB_DEFAULT_SLAVE = 1032,
    MB_EXPORT = 1033,
    MB_MODE = 1034,
    MB_FORCE_DEFAULT = 1035,
    MB_USE_SWAP_DELAY = 1039,
    MB_SWAP_DELAY = 1040,
    MB_WAIT_SILENCE = 1042,
    MB_DEMOTE_AFTER = 1044,
    MB_DEMOTE_PERIOD = 1045,
    MB_IN_FLIGHT = 1047,
    MB_TURNAROUND = 1049,
};

// What the function editor holds when a case starts.
enum Entry {
    BROWSING,     // no entry: the editor is disabled
    WORD_ENTRY,   // Add, then Read "03" (Write follows to "16"): the data type fixes the size
    STRING_ENTRY, // the same with the data type "string": the size is typed
};

// A mnemonic (Alt and the letter) and the control it reaches: a check box toggles, the control
// after a label takes the focus.
struct Mnemonic {
    char letter;
    int id;
    bool toggles;
};

// A page in one state, the controls Tab reaches there in order, and the mnemonics that lead
// somewhere there (a label's mnemonic leads to the next control only while it is enabled).
struct PageState {
    const char* what;
    int page; // 0 "Communication", 1 "Modbus"
    const char* ioType;
    Entry entry;
    std::vector<int> tabOrder;
    std::vector<Mnemonic> mnemonics;
};

inline std::vector<PageState> PageStates() {
    const std::vector<int> transfer = {KIT_BYTETIMEOUT,  KIT_TRANSFERTIMEOUT, KIT_RETRIES,
                                       KIT_STARTOFFLINE, KIT_RECOVER,         KIT_INACTIVITY,
                                       KIT_LOGENABLE,    KIT_LOGFILE,         KIT_LOGBROWSE};
    const auto kit = [&transfer](std::vector<int> link) {
        link.insert(link.begin(), KIT_TYPE);
        link.insert(link.end(), transfer.begin(), transfer.end());
        return link;
    };
    // Below the editor, what stays enabled in every state.
    const std::vector<int> below = {MB_IMPORT,        MB_EXPORT,        MB_MODE,           MB_OLDER,
                                    MB_DEFAULT_SLAVE, MB_FORCE_DEFAULT, MB_USE_SWAP_DELAY, MB_WAIT_SILENCE,
                                    MB_DEMOTE_AFTER,  MB_DEMOTE_PERIOD, MB_IN_FLIGHT,      MB_TURNAROUND};
    const auto modbus = [&below](std::vector<int> top) {
        top.insert(top.end(), below.begin(), below.end());
        return top;
    };
    const std::vector<int> flagsAndButtons = {MB_REV_FRAME,  MB_SWAP_BYTE, MB_SWAP_WORD,
                                              MB_SWAP_DWORD, MB_EDITOR_OK, MB_EDITOR_CANCEL};
    std::vector<int> word = {MB_FUNCTION, MB_READ, MB_DATA, MB_WRITE};
    std::vector<int> string = {MB_FUNCTION, MB_READ, MB_DATA, MB_WRITE, MB_SIZE};
    word.insert(word.end(), flagsAndButtons.begin(), flagsAndButtons.end());
    string.insert(string.end(), flagsAndButtons.begin(), flagsAndButtons.end());
    return {
        {"Communication, serial (the Ethernet fields disabled)",
         0,
         "Serial",
         BROWSING,
         kit({KIT_PORT, KIT_DEVICE, KIT_BAUD, KIT_DATABITS, KIT_PARITY, KIT_STOPBITS, KIT_DELAYBEFORE,
              KIT_DELAYAFTER, KIT_CTSTIMEOUT}),
         {{'t', KIT_TYPE, false},
          {'p', KIT_PORT, false},
          {'v', KIT_DEVICE, false},
          {'b', KIT_BAUD, false},
          {'o', KIT_STARTOFFLINE, true},
          {'l', KIT_LOGENABLE, true}}},
        {"Communication, Ethernet (the serial fields disabled)",
         0,
         "Ethernet",
         BROWSING,
         kit({KIT_MAINIP, KIT_MAINPORT, KIT_BACKUPIP, KIT_BACKUPPORT, KIT_PINGTIMEOUT}),
         {{'m', KIT_MAINIP, false}}},
        {"Modbus, browsing (the editor and the swap delay disabled)",
         1,
         "Serial",
         BROWSING,
         modbus({MB_LIST, MB_ADD, MB_EDIT, MB_REMOVE}),
         {{'d', MB_OLDER, true}}},
        {"Modbus, adding a word function", 1, "Serial", WORD_ENTRY, modbus(word), {}},
        {"Modbus, adding a string function",
         1,
         "Serial",
         STRING_ENTRY,
         modbus(string),
         {{'z', MB_SIZE, false}}},
    };
}

// Enter or Escape on a control, and what it does there.
enum Outcome {
    SHEET_OK,        // the dialog ends with OK
    SHEET_CANCEL,    // the dialog ends with Cancel
    ENTRY_ADDED,     // the editor's OK: the row is added, the dialog stays
    ENTRY_CANCELLED, // the editor's Cancel: the dialog stays
    LIST_CLOSED,     // the open drop-down list closes, the dialog stays
};
enum Key { ENTER, ESCAPE };
struct KeyCase {
    const char* what;
    int page;
    int id;
    Entry entry;  // BROWSING or WORD_ENTRY
    bool dropped; // the control's drop-down list is open
    Key key;
    Outcome outcome;
};

inline std::vector<KeyCase> EnterAndEscapeCases() {
    return {
        {"list", 1, MB_LIST, BROWSING, false, ENTER, SHEET_OK},
        {"edit", 1, MB_DEFAULT_SLAVE, BROWSING, false, ENTER, SHEET_OK},
        {"list-only box", 1, MB_MODE, BROWSING, false, ENTER, SHEET_OK},
        {"check box", 1, MB_OLDER, BROWSING, false, ENTER, SHEET_OK},
        {"push button", 1, MB_ADD, BROWSING, false, ENTER, SHEET_OK},
        {"editor's number", 1, MB_FUNCTION, WORD_ENTRY, false, ENTER, SHEET_OK},
        {"editable box", 1, MB_READ, WORD_ENTRY, false, ENTER, SHEET_OK},
        {"kit's editable box", 0, KIT_BAUD, BROWSING, false, ENTER, SHEET_OK},
        {"kit's push button", 0, KIT_LOGBROWSE, BROWSING, false, ENTER, SHEET_OK},
        {"list", 1, MB_LIST, BROWSING, false, ESCAPE, SHEET_CANCEL},
        {"edit", 1, MB_DEFAULT_SLAVE, BROWSING, false, ESCAPE, SHEET_CANCEL},
        {"push button", 1, MB_IMPORT, BROWSING, false, ESCAPE, SHEET_CANCEL},
        {"editable box", 1, MB_READ, WORD_ENTRY, false, ESCAPE, SHEET_CANCEL},
        {"kit's edit", 0, KIT_PORT, BROWSING, false, ESCAPE, SHEET_CANCEL},
        {"editor's OK", 1, MB_EDITOR_OK, WORD_ENTRY, false, ENTER, ENTRY_ADDED},
        {"editor's Cancel", 1, MB_EDITOR_CANCEL, WORD_ENTRY, false, ENTER, ENTRY_CANCELLED},
        {"editor's OK", 1, MB_EDITOR_OK, WORD_ENTRY, false, ESCAPE, ENTRY_CANCELLED},
        {"editor's Cancel", 1, MB_EDITOR_CANCEL, WORD_ENTRY, false, ESCAPE, ENTRY_CANCELLED},
        {"open list-only box", 1, MB_MODE, BROWSING, true, ENTER, LIST_CLOSED},
        {"open list-only box", 1, MB_MODE, BROWSING, true, ESCAPE, LIST_CLOSED},
        {"open editable box", 1, MB_READ, WORD_ENTRY, true, ESCAPE, LIST_CLOSED},
        {"kit's open list", 0, KIT_TYPE, BROWSING, true, ENTER, LIST_CLOSED},
    };
}

// After the page's last control Tab goes through these, then back to the page.
inline std::vector<std::string> SheetTabOrder() {
    return {"OK", "Cancel", "&Apply", "tabs"};
}

} // namespace dialogkeys
