// The kit's page for the physical-layer settings. Values are loaded when the window starts and
// written to the settings bag on every take that passes the checks, so leaving the page or OK
// stores them; a value out of range keeps the page open with the reason.
#include "KitIOPage.h"

#include "../settings/SettingRule.h"

#include <cerrno>
#include <cstdlib>

namespace {

const AFX_DLGTEMPLATE kTemplate = {
    200,
    "Communication",
    "MS Shell Dlg",
    8,
    345,
    247,
    0,
    {
        {IDC_STATIC, AFX_CTL_GROUPBOX, "Physical layer", 7, 7, 334, 26, 0, 0, {}},
        {IDC_STATIC, AFX_CTL_LABEL, "&Type:", 13, 19, 30, 8, 0, 0, {}},
        {CKitIOPage::IDC_TYPE,
         AFX_CTL_COMBO_LIST,
         "",
         45,
         17,
         80,
         60,
         WS_VSCROLL | WS_TABSTOP,
         0,
         {"Serial", "Ethernet"}},

        {IDC_STATIC, AFX_CTL_GROUPBOX, "Serial port", 7, 36, 165, 158, 0, 0, {}},
        {IDC_STATIC, AFX_CTL_LABEL, "&Port:", 13, 50, 55, 8, 0, 0, {}},
        {CKitIOPage::IDC_PORT, AFX_CTL_EDIT, "", 110, 48, 40, 12, ES_NUMBER | WS_BORDER | WS_TABSTOP, 0, {}},
        {IDC_STATIC, AFX_CTL_LABEL, "De&vice:", 13, 66, 55, 8, 0, 0, {}},
        {CKitIOPage::IDC_DEVICE,
         AFX_CTL_EDIT,
         "",
         70,
         64,
         95,
         12,
         ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP,
         0,
         {}},
        {IDC_STATIC, AFX_CTL_LABEL, "&Baud rate:", 13, 82, 55, 8, 0, 0, {}},
        {CKitIOPage::IDC_BAUD,
         AFX_CTL_COMBO_EDIT,
         "",
         110,
         80,
         55,
         90,
         WS_VSCROLL | WS_TABSTOP,
         0,
         {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"}},
        {IDC_STATIC, AFX_CTL_LABEL, "Data bits:", 13, 98, 55, 8, 0, 0, {}},
        {CKitIOPage::IDC_DATABITS,
         AFX_CTL_COMBO_LIST,
         "",
         110,
         96,
         55,
         60,
         WS_VSCROLL | WS_TABSTOP,
         0,
         {"5", "6", "7", "8"}},
        {IDC_STATIC, AFX_CTL_LABEL, "Parity:", 13, 114, 55, 8, 0, 0, {}},
        {CKitIOPage::IDC_PARITY,
         AFX_CTL_COMBO_LIST,
         "",
         110,
         112,
         55,
         70,
         WS_VSCROLL | WS_TABSTOP,
         0,
         {"None", "Odd", "Even", "Mark", "Space"}},
        {IDC_STATIC, AFX_CTL_LABEL, "Stop bits:", 13, 130, 55, 8, 0, 0, {}},
        {CKitIOPage::IDC_STOPBITS,
         AFX_CTL_COMBO_LIST,
         "",
         110,
         128,
         55,
         50,
         WS_VSCROLL | WS_TABSTOP,
         0,
         {"1", "1.5", "2"}},
        {IDC_STATIC, AFX_CTL_LABEL, "Delay before (ms):", 13, 146, 90, 8, 0, 0, {}},
        {CKitIOPage::IDC_DELAYBEFORE,
         AFX_CTL_EDIT,
         "",
         110,
         144,
         55,
         12,
         ES_NUMBER | WS_BORDER | WS_TABSTOP,
         0,
         {}},
        {IDC_STATIC, AFX_CTL_LABEL, "Delay after (ms):", 13, 162, 90, 8, 0, 0, {}},
        {CKitIOPage::IDC_DELAYAFTER,
         AFX_CTL_EDIT,
         "",
         110,
         160,
         55,
         12,
         ES_NUMBER | WS_BORDER | WS_TABSTOP,
         0,
         {}},
        {IDC_STATIC, AFX_CTL_LABEL, "CTS time-out (ms):", 13, 178, 90, 8, 0, 0, {}},
        {CKitIOPage::IDC_CTSTIMEOUT,
         AFX_CTL_EDIT,
         "",
         110,
         176,
         55,
         12,
         ES_NUMBER | WS_BORDER | WS_TABSTOP,
         0,
         {}},

        {IDC_STATIC, AFX_CTL_GROUPBOX, "Ethernet", 178, 36, 163, 94, 0, 0, {}},
        {IDC_STATIC, AFX_CTL_LABEL, "&Main address:", 184, 50, 54, 8, 0, 0, {}},
        {CKitIOPage::IDC_MAINIP,
         AFX_CTL_EDIT,
         "",
         240,
         48,
         95,
         12,
         ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP,
         0,
         {}},
        {IDC_STATIC, AFX_CTL_LABEL, "Main port:", 184, 66, 54, 8, 0, 0, {}},
        {CKitIOPage::IDC_MAINPORT,
         AFX_CTL_EDIT,
         "",
         240,
         64,
         40,
         12,
         ES_NUMBER | WS_BORDER | WS_TABSTOP,
         0,
         {}},
        {IDC_STATIC, AFX_CTL_LABEL, "Backup address:", 184, 82, 54, 8, 0, 0, {}},
        {CKitIOPage::IDC_BACKUPIP,
         AFX_CTL_EDIT,
         "",
         240,
         80,
         95,
         12,
         ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP,
         0,
         {}},
        {IDC_STATIC, AFX_CTL_LABEL, "Backup port:", 184, 98, 54, 8, 0, 0, {}},
        {CKitIOPage::IDC_BACKUPPORT,
         AFX_CTL_EDIT,
         "",
         240,
         96,
         40,
         12,
         ES_NUMBER | WS_BORDER | WS_TABSTOP,
         0,
         {}},
        {IDC_STATIC, AFX_CTL_LABEL, "Connect time-out (ms):", 184, 114, 90, 8, 0, 0, {}},
        {CKitIOPage::IDC_PINGTIMEOUT,
         AFX_CTL_EDIT,
         "",
         280,
         112,
         55,
         12,
         ES_NUMBER | WS_BORDER | WS_TABSTOP,
         0,
         {}},

        {IDC_STATIC, AFX_CTL_GROUPBOX, "Transfer", 178, 134, 163, 74, 0, 0, {}},
        {IDC_STATIC, AFX_CTL_LABEL, "Byte time-out (ms):", 184, 146, 90, 8, 0, 0, {}},
        {CKitIOPage::IDC_BYTETIMEOUT,
         AFX_CTL_EDIT,
         "",
         280,
         144,
         55,
         12,
         ES_NUMBER | WS_BORDER | WS_TABSTOP,
         0,
         {}},
        {IDC_STATIC, AFX_CTL_LABEL, "Transfer time-out (ms):", 184, 162, 90, 8, 0, 0, {}},
        {CKitIOPage::IDC_TRANSFERTIMEOUT,
         AFX_CTL_EDIT,
         "",
         280,
         160,
         55,
         12,
         ES_NUMBER | WS_BORDER | WS_TABSTOP,
         0,
         {}},
        {IDC_STATIC, AFX_CTL_LABEL, "Retries:", 184, 178, 90, 8, 0, 0, {}},
        {CKitIOPage::IDC_RETRIES,
         AFX_CTL_EDIT,
         "",
         280,
         176,
         55,
         12,
         ES_NUMBER | WS_BORDER | WS_TABSTOP,
         0,
         {}},
        {CKitIOPage::IDC_STARTOFFLINE,
         AFX_CTL_CHECKBOX,
         "Start &offline",
         184,
         193,
         100,
         10,
         WS_TABSTOP,
         0,
         {}},

        {IDC_STATIC, AFX_CTL_GROUPBOX, "Connection", 7, 198, 165, 44, 0, 0, {}},
        {IDC_STATIC, AFX_CTL_LABEL, "Recover period (s):", 13, 210, 90, 8, 0, 0, {}},
        {CKitIOPage::IDC_RECOVER,
         AFX_CTL_EDIT,
         "",
         110,
         208,
         55,
         12,
         ES_NUMBER | WS_BORDER | WS_TABSTOP,
         0,
         {}},
        {IDC_STATIC, AFX_CTL_LABEL, "Inactivity period (s):", 13, 226, 90, 8, 0, 0, {}},
        {CKitIOPage::IDC_INACTIVITY,
         AFX_CTL_EDIT,
         "",
         110,
         224,
         55,
         12,
         ES_NUMBER | WS_BORDER | WS_TABSTOP,
         0,
         {}},

        {IDC_STATIC, AFX_CTL_GROUPBOX, "Log", 178, 212, 163, 30, 0, 0, {}},
        {CKitIOPage::IDC_LOGENABLE, AFX_CTL_CHECKBOX, "&Log to", 184, 225, 40, 10, WS_TABSTOP, 0, {}},
        {CKitIOPage::IDC_LOGFILE,
         AFX_CTL_EDIT,
         "",
         226,
         224,
         90,
         12,
         ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP,
         0,
         {}},
        {CKitIOPage::IDC_LOGBROWSE, AFX_CTL_PUSHBUTTON, "...", 318, 224, 18, 12, WS_TABSTOP, 0, {}},
    },
};

const int kSerialIds[] = {
    CKitIOPage::IDC_PORT,        CKitIOPage::IDC_DEVICE,     CKitIOPage::IDC_BAUD,
    CKitIOPage::IDC_DATABITS,    CKitIOPage::IDC_PARITY,     CKitIOPage::IDC_STOPBITS,
    CKitIOPage::IDC_DELAYBEFORE, CKitIOPage::IDC_DELAYAFTER, CKitIOPage::IDC_CTSTIMEOUT};
const int kEthernetIds[] = {CKitIOPage::IDC_MAINIP, CKitIOPage::IDC_MAINPORT, CKitIOPage::IDC_BACKUPIP,
                            CKitIOPage::IDC_BACKUPPORT, CKitIOPage::IDC_PINGTIMEOUT};

CString UIntText(const CConfigData& c, const char* key, uint32_t def) {
    CString s;
    s.Format("%u", unsigned(c.GetUInt(key, def)));
    return s;
}

// A decimal number of at most ten digits within [lo, hi].
bool ParseUInt(const CString& s, uint32_t lo, uint32_t hi, uint32_t& out) {
    const char* p = s.c_str();
    if (*p < '0' || *p > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(p, &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    out = uint32_t(v);
    return true;
}

} // namespace

BEGIN_MESSAGE_MAP(CKitIOPage, CPropertyPage)
ON_CBN_SELCHANGE(CKitIOPage::IDC_TYPE, OnTypeChanged)
ON_BN_CLICKED(CKitIOPage::IDC_LOGBROWSE, OnBrowseLog)
END_MESSAGE_MAP()

CKitIOPage::CKitIOPage(CConfigData* config) : CPropertyPage(&kTemplate), m_pConfig(config) {}

void CKitIOPage::Load() {
    const CConfigData& c = *m_pConfig;
    c.GetStr("IO.Type", m_strTypeOriginal, "Serial");
    m_nType = m_strTypeOriginal == "Serial" ? 0 : m_strTypeOriginal == "Ethernet" ? 1 : -1;
    m_strPort = UIntText(c, "IO.Serial.Port", 1);
    c.GetStr("IO.Serial.Device", m_strDevice, "");
    m_strBaud = UIntText(c, "IO.Serial.Baudrate", 9600);
    const uint32_t bits = c.GetUInt("IO.Serial.DataBits", 8);
    m_nDataBits = (bits >= 5 && bits <= 8) ? int(bits) - 5 : -1;
    const uint32_t parity = c.GetUInt("IO.Serial.Parity", 0);
    m_nParity = parity <= 4 ? int(parity) : -1;
    const uint32_t stop = c.GetUInt("IO.Serial.StopBits", 0);
    m_nStopBits = stop <= 2 ? int(stop) : -1;
    m_strDelayBefore = UIntText(c, "IO.Serial.DelayBeforeMs", 0);
    m_strDelayAfter = UIntText(c, "IO.Serial.DelayAfterMs", 0);
    m_strCTS = UIntText(c, "IO.Serial.CTSTimeoutMs", 0);
    c.GetStr("IO.Ethernet.MainIP", m_strMainIP, "127.0.0.1");
    m_strMainPort = UIntText(c, "IO.Ethernet.MainPort", 502);
    c.GetStr("IO.Ethernet.BackupIP", m_strBackupIP, "");
    // What the link uses when a key is missing: the main port for the backup (0), 2000 ms.
    m_strBackupPort = UIntText(c, "IO.Ethernet.BackupPort", 0);
    m_strPing = UIntText(c, "IO.Ethernet.PingTimeoutMs", 2000);
    m_strByteTimeout = UIntText(c, "IO.TimeoutMs", 1000);
    m_strTransferTimeout = UIntText(c, "IO.TransferTimeoutMs", 5000);
    m_strRetries = UIntText(c, "IO.Retries", 0);
    m_bStartOffline = c.GetUInt("IO.StartOffline", 0) ? 1 : 0;
    m_strRecover = UIntText(c, "IO.RecoverPeriodSec", 10);
    m_strInactivity = UIntText(c, "IO.InactivityPeriodSec", 0);
    m_bLogEnable = c.GetUInt("IO.Log.Enable", 0) ? 1 : 0;
    c.GetStr("IO.Log.Filename", m_strLogFile, "");
}

BOOL CKitIOPage::OnInitDialog() {
    Load();
    CPropertyPage::OnInitDialog();
    UpdateTypeLayout();
    return TRUE;
}

void CKitIOPage::DoDataExchange(CDataExchange* pDX) {
    DDX_CBIndex(pDX, IDC_TYPE, m_nType);
    DDX_Text(pDX, IDC_PORT, m_strPort);
    DDX_Text(pDX, IDC_DEVICE, m_strDevice);
    DDX_CBString(pDX, IDC_BAUD, m_strBaud);
    DDX_CBIndex(pDX, IDC_DATABITS, m_nDataBits);
    DDX_CBIndex(pDX, IDC_PARITY, m_nParity);
    DDX_CBIndex(pDX, IDC_STOPBITS, m_nStopBits);
    DDX_Text(pDX, IDC_DELAYBEFORE, m_strDelayBefore);
    DDX_Text(pDX, IDC_DELAYAFTER, m_strDelayAfter);
    DDX_Text(pDX, IDC_CTSTIMEOUT, m_strCTS);
    DDX_Text(pDX, IDC_MAINIP, m_strMainIP);
    DDX_Text(pDX, IDC_MAINPORT, m_strMainPort);
    DDX_Text(pDX, IDC_BACKUPIP, m_strBackupIP);
    DDX_Text(pDX, IDC_BACKUPPORT, m_strBackupPort);
    DDX_Text(pDX, IDC_PINGTIMEOUT, m_strPing);
    DDX_Text(pDX, IDC_BYTETIMEOUT, m_strByteTimeout);
    DDX_Text(pDX, IDC_TRANSFERTIMEOUT, m_strTransferTimeout);
    DDX_Text(pDX, IDC_RETRIES, m_strRetries);
    DDX_Check(pDX, IDC_STARTOFFLINE, m_bStartOffline);
    DDX_Text(pDX, IDC_RECOVER, m_strRecover);
    DDX_Text(pDX, IDC_INACTIVITY, m_strInactivity);
    DDX_Check(pDX, IDC_LOGENABLE, m_bLogEnable);
    DDX_Text(pDX, IDC_LOGFILE, m_strLogFile);
    if (!pDX->m_bSaveAndValidate) return;

    // Every number is checked before anything is stored, so a refused take changes nothing. The
    // ranges are the link's own: a value it takes must never keep the sheet from closing (or a
    // rendering from switching pages).
    struct Number {
        int id;
        const CString* text;
        const char* key;
        const char* label;
        uint32_t value;
    };
    Number numbers[] = {
        {IDC_PORT, &m_strPort, "IO.Serial.Port", "Serial port", 0},
        {IDC_BAUD, &m_strBaud, "IO.Serial.Baudrate", "Baud rate", 0},
        {IDC_DELAYBEFORE, &m_strDelayBefore, "IO.Serial.DelayBeforeMs", "Delay before", 0},
        {IDC_DELAYAFTER, &m_strDelayAfter, "IO.Serial.DelayAfterMs", "Delay after", 0},
        {IDC_CTSTIMEOUT, &m_strCTS, "IO.Serial.CTSTimeoutMs", "CTS time-out", 0},
        {IDC_MAINPORT, &m_strMainPort, "IO.Ethernet.MainPort", "Main port", 0},
        {IDC_BACKUPPORT, &m_strBackupPort, "IO.Ethernet.BackupPort", "Backup port", 0},
        {IDC_PINGTIMEOUT, &m_strPing, "IO.Ethernet.PingTimeoutMs", "Connect time-out", 0},
        {IDC_BYTETIMEOUT, &m_strByteTimeout, "IO.TimeoutMs", "Byte time-out", 0},
        {IDC_TRANSFERTIMEOUT, &m_strTransferTimeout, "IO.TransferTimeoutMs", "Transfer time-out", 0},
        {IDC_RETRIES, &m_strRetries, "IO.Retries", "Retries", 0},
        {IDC_RECOVER, &m_strRecover, "IO.RecoverPeriodSec", "Recover period", 0},
        {IDC_INACTIVITY, &m_strInactivity, "IO.InactivityPeriodSec", "Inactivity period", 0},
    };
    for (Number& n : numbers) {
        const halvex_settings::SettingRule& rule = halvex_settings::IOSetting(n.key);
        // Without a device path the port number names the device, so port 0 names none.
        const uint32_t lo = n.id == IDC_PORT && m_strDevice.IsEmpty() ? 1u : rule.lo;
        CString msg;
        if (!ParseUInt(*n.text, lo, rule.hi, n.value))
            msg.Format("%s: please enter a number from %u to %u.", n.label, unsigned(lo), unsigned(rule.hi));
        else if (rule.accept && !rule.accept(n.value))
            msg.Format("%s: %u is not %s.", n.label, unsigned(n.value), rule.acceptWhat);
        else
            continue;
        pDX->PrepareCtrl(n.id);
        MessageBox(msg, "Settings", MB_ICONERROR | MB_OK);
        pDX->Fail();
    }
    CConfigData& c = *m_pConfig;
    // A stored type the page does not know stays as it was unless the user picks one.
    if (m_nType >= 0) c.PutStr("IO.Type", m_nType == 1 ? "Ethernet" : "Serial");
    for (const Number& n : numbers)
        c.PutUInt(n.key, n.value);
    c.PutStr("IO.Serial.Device", m_strDevice);
    if (m_nDataBits >= 0) c.PutUInt("IO.Serial.DataBits", uint32_t(m_nDataBits + 5));
    if (m_nParity >= 0) c.PutUInt("IO.Serial.Parity", uint32_t(m_nParity));
    if (m_nStopBits >= 0) c.PutUInt("IO.Serial.StopBits", uint32_t(m_nStopBits));
    c.PutStr("IO.Ethernet.MainIP", m_strMainIP);
    c.PutStr("IO.Ethernet.BackupIP", m_strBackupIP);
    c.PutUInt("IO.StartOffline", uint32_t(m_bStartOffline));
    c.PutUInt("IO.Log.Enable", uint32_t(m_bLogEnable));
    c.PutStr("IO.Log.Filename", m_strLogFile);
}

void CKitIOPage::UpdateTypeLayout() {
    auto* type = static_cast<CComboBox*>(GetDlgItem(IDC_TYPE));
    const int sel = type ? type->GetCurSel() : -1;
    for (int id : kSerialIds)
        if (CWnd* w = GetDlgItem(id)) w->EnableWindow(sel != 1);
    for (int id : kEthernetIds)
        if (CWnd* w = GetDlgItem(id)) w->EnableWindow(sel != 0);
}

void CKitIOPage::OnTypeChanged() {
    UpdateTypeLayout();
}

void CKitIOPage::OnBrowseLog() {
    CString current;
    GetDlgItemText(IDC_LOGFILE, current);
    CFileDialog dlg(FALSE, "log", current, OFN_HIDEREADONLY, nullptr, this);
    if (dlg.DoModal() != IDOK) return;
    SetDlgItemText(IDC_LOGFILE, dlg.GetPathName());
}
